// A listener whose FilterCallback claims the channel key "k" and whose DeliveryCallback copies
// what it is handed (GetMessageData, IsDeleted) and answers what the test set. The callbacks
// are plain functions, so the script is the process's.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ce/types.h"
#include "tarnmail.h"

namespace tarnmail::reliability {

struct Delivery {
  std::u16string subject;
  std::string payload;  // copied out with GetMessageData; empty when the copy failed
  bool copied = false;
  std::vector<BYTE> entryId;
  uint32_t kind = 0;
  uint8_t deleted = 0;
};

struct ListenerScript {
  std::mutex lock;  // held for a few copies only, never across a platform wait
  int32_t reply = 0;
  std::vector<Delivery> delivered;
};
ListenerScript& Script();

// Forgets the deliveries and answers reply from now on.
void ResetScript(int32_t reply);
std::size_t DeliveryCount(const std::u16string& subject);
std::vector<Delivery> Deliveries();

int32_t ScriptFilter(const TarnmailChar* key);
int32_t ScriptDelivery(IncomingMessage* message, const TarnmailChar* sender,
                       const TarnmailChar* subject, const TarnmailChar* messageClass,
                       uint32_t payloadLength, uint32_t entryIdLength, uint32_t payloadKind);

}  // namespace tarnmail::reliability
