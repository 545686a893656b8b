// Messages that lie in the store and must still reach the application: an application on the
// simulated device (its partial downloads and transient store faults set as the simulator sets
// them) that uses only the exports. Each case prints what it measured: messages delivered and
// the virtual time the last one took.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"
#include "platform/device/simulated_device.h"
#include "platform/device/sync_service.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "tarnmail.h"

namespace e2e {
namespace {

namespace admin = mapi::admin;
using admin::ObjectId;

constexpr char16_t kOwnAddress[] = u"device@localhost";
constexpr char kStart[] = "#043f945bde8c4c49a0cbe15d35abf0a4#";
constexpr char kEnd[] = "#160d219e19fc456d87b41d34e93ddd35#";

std::u16string U16(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

struct Received {
  std::u16string subject;
  std::string payload;
  DWORD time = 0;
};

struct Application {
  std::mutex lock;
  std::vector<Received> received;
  // What the filter does besides answering, on whichever engine thread asks it.
  std::function<void()> inFilter;
};
Application& App() {
  static Application app;
  return app;
}

int32_t Filter(const TarnmailChar* key) {
  std::function<void()> inFilter;
  {
    std::lock_guard<std::mutex> hold(App().lock);
    inFilter = App().inFilter;
  }
  if (inFilter) inFilter();
  return std::u16string(key) == u"k" ? 0 : 2;
}

int32_t Deliver(IncomingMessage* message, const TarnmailChar*, const TarnmailChar* subject,
                const TarnmailChar*, uint32_t payloadLength, uint32_t entryIdLength, uint32_t) {
  Received got;
  got.subject = subject;
  got.payload.resize(payloadLength);
  std::vector<BYTE> entryId(entryIdLength);
  if (GetMessageData(message, got.payload.data(), payloadLength, entryId.data(), entryIdLength) !=
      1) {
    got.payload.clear();
  }
  got.time = GetTickCount();
  std::lock_guard<std::mutex> hold(App().lock);
  App().received.push_back(std::move(got));
  return 1;  // consumed: delete it
}

class LostMessageTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (device_ != nullptr) {
      device_->SetFaultShare(0);
      device_->WaitUntil([this] { return device_->Idle(); }, 10000);
    }
    {
      std::lock_guard<std::mutex> hold(App().lock);
      App().inFilter = nullptr;
    }
    if (listener_ != nullptr) UnregisterListener(listener_);
    if (initialized_) UninitializeTransport();
    if (device_ != nullptr) device_->Stop();
    device_.reset();
    clock_.reset();
    admin::Reset();
  }

  void StartApplication(const device::DeviceOptions& options) {
    admin::Reset();
    {
      std::lock_guard<std::mutex> hold(App().lock);
      App().received.clear();
      App().inFilter = nullptr;
    }
    clock_.emplace();
    device_ = std::make_unique<device::SimulatedDevice>(options);
    ASSERT_EQ(device_->Start(), S_OK);
    admin::SetCurrentDevice(device_->Id());
    ASSERT_EQ(InitializeTransport(), S_OK);
    initialized_ = true;
    TarnmailResult hr = E_FAIL;
    listener_ = RegisterListener(&Deliver, &Filter, &hr);
    ASSERT_EQ(hr, S_OK);
    start_ = GetTickCount();
  }

  static std::vector<Received> Got() {
    std::lock_guard<std::mutex> hold(App().lock);
    return App().received;
  }
  // Distinct messages delivered, told apart by subject and payload. (A message delivered twice
  // after a removal failed under the faults is another matter, and counted once here.)
  static std::size_t Distinct() {
    std::set<std::pair<std::u16string, std::string>> seen;
    for (const Received& r : Got()) seen.insert({r.subject, r.payload});
    return seen.size();
  }
  // Runs until count distinct messages have come or limit ms have passed since the start;
  // the time the last of them took (or the limit).
  DWORD RunUntil(std::size_t count, DWORD limit) const {
    while (Distinct() < count && GetTickCount() - start_ < limit) Sleep(100);
    return Distinct() >= count ? Got().back().time - start_ : limit;
  }
  // Built by appending: GCC 12 at -O3 warns falsely (-Wrestrict) about "x" + std::string.
  static std::string Tagged(const char* tag, std::size_t n) {
    return std::string(tag).append(std::to_string(n));
  }
  static std::u16string Framed(const std::string& payload) {
    return U16(std::string("payload ") + kStart + payload + kEnd + "\r\n");
  }
  ObjectId ServiceFolder() const {
    return admin::FindFolder(admin::SpecialFolder(device_->Id(), admin::Special::kIpmSubtree),
                             kServiceFolderName);
  }
  static void Report(const char* what, std::size_t delivered, std::size_t of, DWORD ms) {
    std::printf("[ figures  ] %s: %zu of %zu delivered, the last after %u ms of virtual time\n",
                what, delivered, of, ms);
  }

  std::optional<ce::testing::VirtualClockScope> clock_;
  std::unique_ptr<device::SimulatedDevice> device_;
  ListenerHandle listener_ = nullptr;
  bool initialized_ = false;
  DWORD start_ = 0;
};

// Twenty messages under one subject, each arriving partly at first: a record of a message
// that is parked for its download must not push aside the others, which are other messages.
TEST_F(LostMessageTest, MessagesWithOneSubjectAllArriveWhileEachIsParked) {
  device::DeviceOptions options;
  options.partialShare = 1.0;
  StartApplication(options);
  const std::u16string subject = u"SM:same;CN=k;";
  constexpr std::size_t kMessages = 20;
  for (std::size_t i = 0; i < kMessages; ++i) {
    const std::u16string body = Framed(Tagged("n", i));
    ASSERT_EQ(SendInBody(kOwnAddress, subject.c_str(), u"IPM.Note.Custom.ServiceEmail", body.data(),
                         static_cast<uint32_t>(body.size())),
              S_OK);
  }
  const DWORD took = RunUntil(kMessages, 60000);
  const std::vector<Received> got = Got();
  Report("one subject, all partial", Distinct(), kMessages, took);
  EXPECT_EQ(Distinct(), kMessages);
  EXPECT_EQ(got.size(), kMessages) << "each message once";
  EXPECT_GT(device_->Stats().partial, 0u);
  // Parked together, they come down together: a few retry passes, not a search each.
  EXPECT_LT(took, 10000u);
}

// Fifty messages that only a search finds, behind 3000 transport messages nobody claims, with
// 5 % of the store calls failing: a scan of about 300 reads must still get through.
TEST_F(LostMessageTest, ASearchGetsThroughALongFolderUnderTransientFaults) {
  StartApplication(device::DeviceOptions{});
  const ObjectId folder = ServiceFolder();
  ASSERT_NE(folder, admin::kNoObject);
  auto spec = [](const std::u16string& subject, const std::string& payload) {
    admin::MessageSpec message;
    message.props = {
        admin::Prop::Unicode(PR_SUBJECT_W, subject),
        admin::Prop::Unicode(PR_MESSAGE_CLASS_W, u"IPM.Note.Custom.ServiceEmail"),
        admin::Prop::Unicode(PR_SENDER_EMAIL_ADDRESS_W, u"echo@localhost"),
        admin::Prop::String8(PR_BODY_A, std::string(kStart) + payload + kEnd),
        admin::Prop::Long(PR_MSG_STATUS, 0x10000000),
        admin::Prop::Long(PR_MESSAGE_FLAGS, 0),
    };
    return message;
  };
  for (int i = 0; i < 3000; ++i) {
    admin::AddMessage(folder, spec(U16("SM:" + std::to_string(i) + ";CN=nobody;"), "x"));
  }
  constexpr std::size_t kMessages = 50;
  for (std::size_t i = 0; i < kMessages; ++i) {
    admin::AddMessage(folder, spec(U16("SM:w" + std::to_string(i) + ";CN=k;"), "w"));
  }
  device_->SetFaultShare(0.05);
  ScheduleMessageSearch(0);
  const DWORD took = RunUntil(kMessages, 600000);
  Report("behind 3000, 5 % faults", Distinct(), kMessages, took);
  EXPECT_EQ(Distinct(), kMessages);
  EXPECT_GT(device_->Stats().faultsInjected, 0u);
  for (std::size_t i = 0; i < kMessages; ++i) {
    const std::u16string subject = U16("SM:w" + std::to_string(i) + ";CN=k;");
    bool seen = false;
    for (const Received& r : Got()) seen = seen || r.subject == subject;
    if (!seen) ADD_FAILURE() << "missing " << i << ": " << device_->Locate(subject);
  }
}

// A filter that sends while another thread sends: the filter's sends are refused at once, the
// calls a filter may make still work, and the other sender is not held up. (A send from a
// filter on the advise thread waited for SendMutex while holding StoreWriteMutex, and the
// other sender held them the other way round: both waited for good.)
TEST_F(LostMessageTest, AFilterThatSendsIsRefusedInsteadOfHanging) {
  StartApplication(device::DeviceOptions{});
  struct Seen {
    std::mutex lock;
    std::vector<TarnmailResult> refused;  // the sends
    std::vector<int32_t> activated;       // ActivateListener's answers
  };
  static Seen seen;
  seen.refused.clear();
  seen.activated.clear();
  static ListenerHandle self = nullptr;
  self = listener_;
  {
    std::lock_guard<std::mutex> hold(App().lock);
    App().inFilter = [] {
      const std::u16string body = u"from a filter";
      const BYTE data[4] = {1, 2, 3, 4};
      const TarnmailResult results[] = {
          SendInBody(kOwnAddress, u"SM:f;CN=other;", u"IPM.Note", body.data(),
                     static_cast<uint32_t>(body.size())),
          SendAsAttachment(kOwnAddress, u"SM:f;CN=other;", u"IPM.Note", data, sizeof data,
                           u"message.dat"),
      };
      ScheduleMessageSearch(60000);
      const int32_t active = ActivateListener(self);
      std::lock_guard<std::mutex> keep(seen.lock);
      seen.refused.insert(seen.refused.end(), std::begin(results), std::end(results));
      seen.activated.push_back(active);
    };
  }

  struct Sender {
    static DWORD Run(void* sent) {
      for (int i = 0; i < 20; ++i) {
        const std::u16string subject = U16("SM:s" + std::to_string(i) + ";CN=k;");
        const std::u16string body = Framed(Tagged("s", i));
        if (SendInBody(kOwnAddress, subject.c_str(), u"IPM.Note", body.data(),
                       static_cast<uint32_t>(body.size())) == S_OK) {
          ++*static_cast<int*>(sent);
        }
        Sleep(50);
      }
      return 0;
    }
  };
  int sent = 0;
  HANDLE thread = CreateThread(nullptr, 0, &Sender::Run, &sent, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  const DWORD took = RunUntil(20, 60000);
  EXPECT_EQ(WaitForSingleObject(thread, 30000), WAIT_OBJECT_0);
  CloseHandle(thread);
  Report("filter calling the library, sender beside it", Distinct(), 20, took);
  EXPECT_EQ(sent, 20);
  EXPECT_EQ(Distinct(), 20u);
  {
    std::lock_guard<std::mutex> hold(App().lock);
    App().inFilter = nullptr;
  }
  std::lock_guard<std::mutex> hold(seen.lock);
  ASSERT_FALSE(seen.refused.empty());
  for (TarnmailResult hr : seen.refused) EXPECT_EQ(hr, E_FAIL);
  for (int32_t active : seen.activated) EXPECT_EQ(active, 1);
  // Sends from the application's own thread still work.
  const std::u16string body = Framed("after");
  EXPECT_EQ(SendInBody(kOwnAddress, u"SM:after;CN=k;", u"IPM.Note", body.data(),
                       static_cast<uint32_t>(body.size())),
            S_OK);
}

// An attachment too large for the device's mail system once it is base64 (48 MiB, 64 MiB being
// the most the mail system takes): the send is accepted, and what comes back is a
// non-delivery report in the Inbox, not a message that lies there unreadable and unnamed.
TEST_F(LostMessageTest, AMessageTooLargeForTheMailSystemComesBackAsAReport) {
  StartApplication(device::DeviceOptions{});
  const std::vector<BYTE> payload(std::size_t{48} << 20, 0x5A);
  ASSERT_EQ(SendAsAttachment(kOwnAddress, u"SM:big;CN=k;", u"IPM.Note.Custom.ServiceEmail",
                             payload.data(), static_cast<uint32_t>(payload.size()), u"message.dat"),
            S_OK);
  const ObjectId inbox = admin::SpecialFolder(device_->Id(), admin::Special::kInbox);
  ASSERT_TRUE(device_->WaitUntil([&] { return !admin::Contents(inbox).empty(); }, 60000));
  const std::vector<ObjectId> arrived = admin::Contents(inbox);
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(admin::GetUnicode(arrived[0], PR_MESSAGE_CLASS_W), u"REPORT.IPM.Note.NDR");
  EXPECT_EQ(admin::GetUnicode(arrived[0], PR_SUBJECT_W), u"Undeliverable: SM:big;CN=k;");
  EXPECT_EQ(device_->Stats().unreadable, 0u);
  EXPECT_EQ(device_->Stats().nonDeliveryReports, 1u);
  EXPECT_TRUE(Got().empty());
}

// A burst of 300 messages, far more than PendingQueue holds: those that find it full wait for
// a search, which runs as soon as the dispatcher has emptied the queue rather than 30000 ms
// later; and no message is queued twice while it waits or is being delivered.
TEST_F(LostMessageTest, ABurstLargerThanTheQueueIsNotHeldBackBySearches) {
  StartApplication(device::DeviceOptions{});
  constexpr std::size_t kMessages = 300;
  for (std::size_t i = 0; i < kMessages; ++i) {
    const std::u16string subject = U16("SM:b" + std::to_string(i) + ";CN=k;");
    const std::u16string body = Framed(Tagged("b", i));
    ASSERT_EQ(SendInBody(kOwnAddress, subject.c_str(), u"IPM.Note", body.data(),
                         static_cast<uint32_t>(body.size())),
              S_OK);
  }
  const DWORD took = RunUntil(kMessages, 300000);
  Report("a burst of 300", Distinct(), kMessages, took);
  EXPECT_EQ(Distinct(), kMessages);
  EXPECT_EQ(Got().size(), kMessages) << "each once";
  EXPECT_LT(took, 30000u);
  // Records per delivered message: each record the dispatcher takes up is opened and its
  // status read at once (the removal after a delivery opens the message too, but reads no
  // status).
  std::size_t records = 0;
  std::map<DWORD, admin::Call> last;  // by thread
  for (const admin::Call& call : admin::CallLog()) {
    const auto before = last.find(call.thread);
    if (call.op == admin::Op::kGetProps && call.tags == std::vector<ULONG>{PR_MSG_STATUS} &&
        before != last.end() && before->second.op == admin::Op::kSessionOpenEntry &&
        before->second.object == call.object) {
      ++records;
    }
    last[call.thread] = call;
  }
  std::printf("[ figures  ] records per delivered message: %.2f\n",
              static_cast<double>(records) / static_cast<double>(Got().size()));
  EXPECT_LE(records, kMessages * 11 / 10);
}

}  // namespace
}  // namespace e2e
