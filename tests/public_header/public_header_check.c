/* Compiled as C: every declaration of the public header must be valid C11. */
#include "tarnmail.h"

static int32_t Filter(const TarnmailChar* key) {
  return key ? 0 : 2;
}

static int32_t Deliver(IncomingMessage* message, const TarnmailChar* sender,
                       const TarnmailChar* subject, const TarnmailChar* messageClass,
                       uint32_t payloadLength, uint32_t entryIdLength, uint32_t payloadKind) {
  (void)message;
  (void)sender;
  (void)subject;
  (void)messageClass;
  (void)payloadLength;
  (void)entryIdLength;
  (void)payloadKind;
  return 0;
}

FilterCallback public_header_filter = Filter;
DeliveryCallback public_header_delivery = Deliver;
