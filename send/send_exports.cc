// The two send exports: argument checks, then one submission, holding a use of the store so
// that a shutdown on another thread releases nothing the send still works on.
#include "frame/filter_scope.h"
#include "frame/store_use.h"
#include "frame/transport_state.h"
#include "send/transport_submission.h"
#include "tarnmail.h"

namespace tarnmail {
namespace {

bool IsText(const WCHAR* s) {
  return s != nullptr && s[0] != 0;
}

// A send from inside a FilterCallback would wait for SendMutex while the AdviseThread holds
// StoreWriteMutex, against every other sender's order: it is refused.
bool AddressingOk(const WCHAR* recipients, const WCHAR* subject, const WCHAR* messageClass,
                  const void* data, ULONG size) {
  return !InsideFilterCallback() && IsStoreReady() && IsText(recipients) && IsText(subject) &&
         IsText(messageClass) && data != nullptr && size != 0;
}

// The body carries size UTF-16 units, twice as many bytes; more would not fit the count.
constexpr ULONG kMaxBodyUnits = 0x7FFFFFFFu;

}  // namespace
}  // namespace tarnmail

TarnmailResult SendAsAttachment(const TarnmailChar* recipients, const TarnmailChar* subject,
                                const TarnmailChar* messageClass, const void* data, uint32_t size,
                                const TarnmailChar* fileName) {
  using namespace tarnmail;
  if (!AddressingOk(recipients, subject, messageClass, data, size) || !IsText(fileName)) {
    return E_FAIL;
  }
  const StoreUse use;
  if (!use.held()) return E_FAIL;
  return SubmitTransportMessage(recipients, subject, messageClass, data, size, 1, fileName);
}

TarnmailResult SendInBody(const TarnmailChar* recipients, const TarnmailChar* subject,
                          const TarnmailChar* messageClass, const void* data, uint32_t size) {
  using namespace tarnmail;
  if (!AddressingOk(recipients, subject, messageClass, data, size) || size > kMaxBodyUnits) {
    return E_FAIL;
  }
  const StoreUse use;
  if (!use.held()) return E_FAIL;
  return SubmitTransportMessage(recipients, subject, messageClass, data, 2 * size, 0, nullptr);
}
