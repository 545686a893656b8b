/*
 * Records what the engine hands a listener, for tests to inspect afterwards. ScriptFilter picks
 * the key, ScriptDelivery appends a Delivery and returns the scripted reply, and the tests read
 * the list through copies and counts. The one shared script is guarded by its lock.
 */
#include "tests/reliability/scripted_listener.h"

namespace tarnmail::reliability {

ListenerScript& Script() {
  static ListenerScript script;
  return script;
}

void ResetScript(int32_t reply) {
  ListenerScript& script = Script();
  std::lock_guard<std::mutex> hold(script.lock);
  script.reply = reply;
  script.delivered.clear();
}

std::size_t DeliveryCount(const std::u16string& subject) {
  ListenerScript& script = Script();
  std::lock_guard<std::mutex> hold(script.lock);
  std::size_t count = 0;
  for (const Delivery& d : script.delivered) count += d.subject == subject ? 1 : 0;
  return count;
}

std::vector<Delivery> Deliveries() {
  ListenerScript& script = Script();
  std::lock_guard<std::mutex> hold(script.lock);
  // The copy is made before the lock is released, so the caller can walk it while deliveries go
  // on.
  return script.delivered;
}

int32_t ScriptFilter(const TarnmailChar* key) {
  // 0 claims the key and 2 declines it; null is tested before a string is built from it.
  return key != nullptr && std::u16string(key) == u"k" ? 0 : 2;
}

int32_t ScriptDelivery(IncomingMessage* message, const TarnmailChar*, const TarnmailChar* subject,
                       const TarnmailChar*, uint32_t payloadLength, uint32_t entryIdLength,
                       uint32_t payloadKind) {
  Delivery d;
  if (subject != nullptr) d.subject = subject;
  d.kind = payloadKind;
  std::string payload(payloadLength, '\0');
  d.entryId.resize(entryIdLength);
  d.copied =
      GetMessageData(message, payload.data(), payloadLength, d.entryId.data(), entryIdLength) == 1;
  if (d.copied) d.payload = payload;
  d.deleted = IsDeleted(message);
  // Locked only now, so the message calls above run without it.
  ListenerScript& script = Script();
  std::lock_guard<std::mutex> hold(script.lock);
  script.delivered.push_back(std::move(d));
  return script.reply;
}

}  // namespace tarnmail::reliability
