/*
 * Runs the library's exports against a simulated device and records what its listener receives.
 * The callbacks are plain functions without a context argument, so they and the tests meet in one
 * shared Listener guarded by its lock. SetUp clears that state before registering, each delivery
 * is copied, shown to the test's hook and then recorded, and TearDown shuts the library down
 * before it looks for leaks.
 */
#include "tests/e2e/e2e_fixture.h"

namespace e2e {
namespace {

struct Listener {
  std::mutex lock;
  int32_t reply = 0;
  std::function<void(const Delivered&)> during;
  std::vector<Delivered> delivered;
};
Listener& TheListener() {
  static Listener listener;
  return listener;
}

int32_t Filter(const TarnmailChar* key) {
  return std::u16string(key) == u"k" ? 0 : 2;
}

int32_t Deliver(IncomingMessage* message, const TarnmailChar* sender, const TarnmailChar* subject,
                const TarnmailChar* messageClass, uint32_t payloadLength, uint32_t entryIdLength,
                uint32_t payloadKind) {
  Delivered d;
  d.hasSender = sender != nullptr;
  if (sender != nullptr) d.sender = sender;
  d.subject = subject;
  d.messageClass = messageClass;
  d.kind = payloadKind;
  d.payload.resize(payloadLength);
  d.entryId.resize(entryIdLength);
  // If the copy fails, both buffers are emptied, so a test sees no payload instead of zero bytes
  // of the right length.
  if (GetMessageData(message, d.payload.data(), payloadLength, d.entryId.data(), entryIdLength) !=
      1) {
    d.payload.clear();
    d.entryId.clear();
  }
  d.deleted = IsDeleted(message);
  Listener& listener = TheListener();
  std::function<void(const Delivered&)> during;
  {
    std::lock_guard<std::mutex> hold(listener.lock);
    // The hook is copied under the lock but runs without it, since it may call SetReply or
    // Deliveries, which take the same non-recursive mutex.
    during = listener.during;
  }
  if (during) during(d);
  std::lock_guard<std::mutex> hold(listener.lock);
  // Recorded only after the hook has returned, and the reply is read then too, so a hook can still
  // choose the answer to its own delivery.
  listener.delivered.push_back(std::move(d));
  return listener.reply;
}

}  // namespace

void E2eFixture::SetUp() {
  world_.emplace();
  device_ = world_->device();
  {
    Listener& listener = TheListener();
    std::lock_guard<std::mutex> hold(listener.lock);
    listener.reply = 0;
    listener.during = nullptr;
    listener.delivered.clear();
  }
  ASSERT_EQ(InitializeTransport(), S_OK);
  TarnmailResult hr = E_FAIL;
  listener_ = RegisterListener(&Deliver, &Filter, &hr);
  ASSERT_EQ(hr, S_OK);
  ASSERT_NE(listener_, nullptr);
}

void E2eFixture::TearDown() {
  // Injected faults are removed first so that they cannot disturb the shutdown.
  admin::ClearFaults();
  UninitializeTransport();
  UnregisterListener(listener_);
  SetDuring(nullptr);
  world_->StopClock();
  EXPECT_EQ(world_->ObjectsSinceStart(), 0) << "store objects leaked";
  EXPECT_EQ(world_->BuffersSinceStart(), 0) << "store buffers leaked";
  EXPECT_EQ(admin::InitializeCount(), 0);
  world_.reset();
}

ULONG E2eFixture::PermanentDeleteTag() const {
  // The identifier belongs to this device's store, so the tag is built at run time.
  return PROP_TAG(PT_BOOLEAN, admin::NamedPropId(device_, PS_MAPI, u"Wavepost:PermanentDelete"));
}

void E2eFixture::SetReply(int32_t reply) {
  Listener& listener = TheListener();
  std::lock_guard<std::mutex> hold(listener.lock);
  listener.reply = reply;
}

void E2eFixture::SetDuring(std::function<void(const Delivered&)> during) {
  Listener& listener = TheListener();
  std::lock_guard<std::mutex> hold(listener.lock);
  listener.during = std::move(during);
}

std::vector<Delivered> E2eFixture::Deliveries() {
  Listener& listener = TheListener();
  std::lock_guard<std::mutex> hold(listener.lock);
  return listener.delivered;
}

std::size_t E2eFixture::DeliveryCount(const std::u16string& subject) {
  std::size_t count = 0;
  for (const Delivered& d : Deliveries()) count += d.subject == subject ? 1 : 0;
  return count;
}

// Only the text between the two markers is payload; the greeting and the final line break lie
// outside it.
admin::MessageSpec E2eFixture::BodyMessage(const std::u16string& subject,
                                           const std::string& payload) {
  admin::MessageSpec spec;
  spec.props = {
      admin::Prop::Unicode(PR_SUBJECT_W, subject),
      admin::Prop::Unicode(PR_MESSAGE_CLASS_W, u"IPM.Note.Custom.ServiceEmail"),
      admin::Prop::Unicode(PR_SENDER_EMAIL_ADDRESS_W, u"sender@far.end"),
      admin::Prop::String8(PR_BODY_A, "Hello " + std::string(kStart) + payload + kEnd + "\r\n"),
      admin::Prop::Long(PR_MSG_STATUS, 0x10000000),
      admin::Prop::Long(PR_MESSAGE_FLAGS, 0),
  };
  return spec;
}

}  // namespace e2e
