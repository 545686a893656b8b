/*
 * Plays a scripted listener against the engine and records what reaches it. StartListening
 * registers ScriptFilter and ScriptDelivery, which take their answers from one shared
 * ListenerScript and write the keys and deliveries they saw back into it. Its mutex guards each
 * access, so callbacks and test may run on different threads. SetUp resets the script before a
 * test can register, and TearDown takes down the transport, the listener and the registry in that
 * order.
 */
#include "tests/engine/receive_fixture.h"

#include <cstring>

#include "listeners/listener_registry.h"

namespace tarnmail::testing {

ListenerScript& Script() {
  static ListenerScript script;
  return script;
}

int32_t ScriptFilter(const TarnmailChar* key) {
  ListenerScript& script = Script();
  std::lock_guard<std::mutex> hold(script.lock);
  script.filtered.emplace_back(key);
  // A queued answer goes before the fixed one. With {1, 0} for a key, the first two questions get
  // 1 and 0, and later ones fall back to filterAnswers, or to 2 for a key not listed there.
  std::vector<int32_t>& sequence = script.answerSequence[key];
  if (!sequence.empty()) {
    const int32_t answer = sequence.front();
    sequence.erase(sequence.begin());
    return answer;
  }
  const auto found = script.filterAnswers.find(key);
  return found == script.filterAnswers.end() ? 2 : found->second;
}

int32_t ScriptDelivery(IncomingMessage* message, const TarnmailChar* sender,
                       const TarnmailChar* subject, const TarnmailChar* messageClass,
                       uint32_t payloadLength, uint32_t entryIdLength, uint32_t payloadKind) {
  Delivered d;
  // Kept apart because a null sender and an empty one both leave d.sender empty.
  d.hasSender = sender != nullptr;
  if (sender != nullptr) d.sender = sender;
  if (subject != nullptr) d.subject = subject;
  if (messageClass != nullptr) d.messageClass = messageClass;
  d.kind = payloadKind;
  std::vector<BYTE> payload(payloadLength);
  d.entryId.resize(entryIdLength);
  if (GetMessageData(message, payload.data(), payloadLength, d.entryId.data(), entryIdLength) ==
      1) {
    d.payload.assign(payload.begin(), payload.end());
  } else {
    d.entryId.clear();
  }
  d.deleted = IsDeleted(message);
  d.time = ce::testing::Now();

  ListenerScript& script = Script();
  std::function<int32_t(IncomingMessage*, const Delivered&)> during;
  int32_t reply;
  {
    // The script is copied under the lock and the lock released before the call below; std::mutex
    // is not recursive, so a function that calls Deliveries() would otherwise deadlock.
    std::lock_guard<std::mutex> hold(script.lock);
    during = script.during;
    reply = script.reply;
  }
  if (during) reply = during(message, d);
  std::lock_guard<std::mutex> hold(script.lock);
  // Recorded after the function has returned, so a delivery still in progress is not yet counted.
  script.delivered.push_back(std::move(d));
  return reply;
}

void ReceiveFixture::SetUp() {
  StoreFixture::SetUp();
  // The shared object builds the registry at load; here it is built after process attach.
  ConstructListenerRegistry();
  ListenerScript& script = Script();
  std::lock_guard<std::mutex> hold(script.lock);
  script.filterAnswers = {{u"k", 0}};
  script.filtered.clear();
  script.answerSequence.clear();
  script.reply = 0;
  script.during = nullptr;
  script.delivered.clear();
}

void ReceiveFixture::TearDown() {
  // The engine stops with the transport; the listener outlives it and goes last.
  admin::ClearFaults();
  // Skipped if the test has already shut the transport down.
  if (IsStoreReady()) UninitializeTransport();
  if (listener_ != nullptr) UnregisterListener(listener_);
  listener_ = nullptr;
  DestroyListenerRegistry();
  StoreFixture::TearDown();
  ce::testing::SetOsVersion(5, 0);
  ListenerScript& script = Script();
  std::lock_guard<std::mutex> hold(script.lock);
  // Drops a function that may refer to locals of the finished test.
  script.during = nullptr;
}

void ReceiveFixture::StartListening() {
  HRESULT hr = E_FAIL;
  listener_ = RegisterListener(&ScriptDelivery, &ScriptFilter, &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_NE(listener_, nullptr);
  ASSERT_NE(Engine(), nullptr);
}

// Text around the marks shows whether exactly the payload is cut out, and flags of 0 leave the
// message unread for Marked() to detect the change.
admin::MessageSpec ReceiveFixture::Transport(std::u16string subject, std::u16string messageClass,
                                             std::string payload, ULONG status) {
  admin::MessageSpec spec;
  spec.props = {
      admin::Prop::Unicode(PR_SUBJECT_W, subject),
      admin::Prop::Unicode(PR_MESSAGE_CLASS_W, messageClass),
      admin::Prop::Unicode(PR_SENDER_EMAIL_ADDRESS_W, u"far@end"),
      admin::Prop::String8(PR_BODY_A, "before " + std::string(kStart) + payload + kEnd + " after"),
      admin::Prop::Long(PR_MSG_STATUS, static_cast<LONG>(status)),
      admin::Prop::Long(PR_MESSAGE_FLAGS, 0),
  };
  return spec;
}

// Returns a copy, so callers can go through it without holding the lock.
std::vector<Delivered> ReceiveFixture::Deliveries() {
  ListenerScript& script = Script();
  std::lock_guard<std::mutex> hold(script.lock);
  return script.delivered;
}

std::size_t ReceiveFixture::DeliveryCount(std::u16string_view subject) {
  std::size_t count = 0;
  for (const Delivered& d : Deliveries()) count += d.subject == subject ? 1 : 0;
  return count;
}

std::vector<DWORD> ReceiveFixture::ScanTimes(ObjectId folder) const {
  std::vector<DWORD> times;
  for (const admin::Call& call : admin::FindCalls({admin::Op::kGetContentsTable, folder, {}, {}})) {
    times.push_back(call.time);
  }
  return times;
}

// Needs both the read flag and a true PR_CE_TAKEN; a missing property counts as not marked.
bool ReceiveFixture::Marked(ObjectId message) {
  const std::optional<LONG> flags = admin::GetLong(message, PR_MESSAGE_FLAGS);
  const std::optional<admin::Prop> taken = admin::GetProp(message, PR_CE_TAKEN);
  return flags.has_value() && (*flags & MSGFLAG_READ) != 0 && taken.has_value() && taken->AsBool();
}

}  // namespace tarnmail::testing
