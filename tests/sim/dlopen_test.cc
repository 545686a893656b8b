// An application that loads libtarnmail.so with dlopen and uses nothing but its twelve
// exports: it sends to the device's own address and receives its own messages.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"
#include "platform/device/default_device.h"
#include "tarnmail.h"

namespace {

struct Exports {
  decltype(&InitializeTransport) initialize = nullptr;
  decltype(&UninitializeTransport) uninitialize = nullptr;
  decltype(&SendAsAttachment) sendAsAttachment = nullptr;
  decltype(&SendInBody) sendInBody = nullptr;
  decltype(&RegisterListener) registerListener = nullptr;
  decltype(&UnregisterListener) unregisterListener = nullptr;
  decltype(&ActivateListener) activateListener = nullptr;
  decltype(&DeactivateListener) deactivateListener = nullptr;
  decltype(&ScheduleMessageSearch) scheduleMessageSearch = nullptr;
  decltype(&GetMessageData) getMessageData = nullptr;
  decltype(&DeleteMessageFromStore) deleteMessageFromStore = nullptr;
  decltype(&IsDeleted) isDeleted = nullptr;
};

Exports exports;

struct Received {
  std::u16string sender;
  std::u16string subject;
  std::string payload;
  std::string entryId;
  uint32_t kind = 0;
  uint8_t deleted = 2;
};

HANDLE arrived = nullptr;
Received last;
int32_t answer = 0;

int32_t Filter(const TarnmailChar* key) {
  return std::u16string(key) == u"self" ? 0 : 2;
}

int32_t Deliver(IncomingMessage* message, const TarnmailChar* sender, const TarnmailChar* subject,
                const TarnmailChar*, uint32_t payloadLength, uint32_t entryIdLength,
                uint32_t kind) {
  Received received;
  received.sender = sender ? sender : u"";
  received.subject = subject ? subject : u"";
  received.payload.resize(payloadLength);
  received.entryId.resize(entryIdLength);
  if (exports.getMessageData(message, received.payload.data(), payloadLength,
                             received.entryId.data(), entryIdLength) != 1) {
    received.payload = "GetMessageData failed";
  }
  received.kind = kind;
  received.deleted = exports.isDeleted(message);
  last = received;
  SetEvent(arrived);
  return answer;
}

template <typename F>
void Resolve(void* library, const char* name, F* function) {
  *function = reinterpret_cast<F>(dlsym(library, name));
  ASSERT_NE(*function, nullptr) << name;
}

const std::u16string kStart = u"#043f945bde8c4c49a0cbe15d35abf0a4#";
const std::u16string kEnd = u"#160d219e19fc456d87b41d34e93ddd35#";

void ResolveAll(void* library) {
  Resolve(library, "InitializeTransport", &exports.initialize);
  Resolve(library, "UninitializeTransport", &exports.uninitialize);
  Resolve(library, "SendAsAttachment", &exports.sendAsAttachment);
  Resolve(library, "SendInBody", &exports.sendInBody);
  Resolve(library, "RegisterListener", &exports.registerListener);
  Resolve(library, "UnregisterListener", &exports.unregisterListener);
  Resolve(library, "ActivateListener", &exports.activateListener);
  Resolve(library, "DeactivateListener", &exports.deactivateListener);
  Resolve(library, "ScheduleMessageSearch", &exports.scheduleMessageSearch);
  Resolve(library, "GetMessageData", &exports.getMessageData);
  Resolve(library, "DeleteMessageFromStore", &exports.deleteMessageFromStore);
  Resolve(library, "IsDeleted", &exports.isDeleted);
}

TEST(DlopenApplication, SendsToItselfAndReceivesItsOwnMessages) {
  ce::testing::VirtualClockScope clock;
  void* library = dlopen(TARNMAIL_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  ResolveAll(library);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);

  ASSERT_EQ(exports.initialize(), 0);
  TarnmailResult result = -1;
  ListenerHandle listener = exports.registerListener(&Deliver, &Filter, &result);
  ASSERT_NE(listener, nullptr);
  ASSERT_GE(result, 0);
  // Active from registration on: activating answers "was active", and so does the first
  // deactivation; activating again then answers "was not".
  EXPECT_EQ(exports.activateListener(listener), 1);
  EXPECT_EQ(exports.deactivateListener(listener), 1);
  EXPECT_EQ(exports.activateListener(listener), 0);

  // In the body, kept by the listener (answer 0) and deleted by the application afterwards.
  const std::u16string body = u"hello\r\n" + kStart + u"to myself \u00e9" + kEnd + u"\r\n";
  answer = 0;
  ASSERT_EQ(
      exports.sendInBody(u"device@localhost", u"SM:1;CN=self;", u"IPM.Note.Custom.ServiceEmail",
                         body.data(), static_cast<uint32_t>(body.size())),
      0);
  ASSERT_EQ(WaitForSingleObject(arrived, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(last.sender, u"device@localhost");
  EXPECT_EQ(last.subject, u"SM:1;CN=self;");
  EXPECT_EQ(last.deleted, 0);
  EXPECT_EQ(last.kind & TARNMAIL_PAYLOAD_ATTACHMENT, 0u);
  const std::u16string framed = kStart + u"to myself \u00e9" + kEnd;
  if (last.kind & TARNMAIL_PAYLOAD_WIDE) {
    EXPECT_EQ(last.payload,
              std::string(reinterpret_cast<const char*>(framed.data()), framed.size() * 2));
  } else {
    EXPECT_EQ(last.payload,
              "#043f945bde8c4c49a0cbe15d35abf0a4#to myself \xC3\xA9"
              "#160d219e19fc456d87b41d34e93ddd35#");
  }
  ASSERT_FALSE(last.entryId.empty());
  EXPECT_EQ(exports.deleteMessageFromStore(last.entryId.data(),
                                           static_cast<uint32_t>(last.entryId.size()), 1),
            0);
  // Gone: a search finds nothing to deliver again.
  exports.scheduleMessageSearch(0);
  EXPECT_EQ(WaitForSingleObject(arrived, 5000), WAIT_TIMEOUT);

  // As an attachment, deleted by the listener's answer.
  const std::string data("\0\1binary\xff", 9);
  answer = 1;
  ASSERT_EQ(
      exports.sendAsAttachment(u"device@localhost", u"SM:2;CN=self;", u"IPM.Note", data.data(),
                               static_cast<uint32_t>(data.size()), u"message.dat"),
      0);
  ASSERT_EQ(WaitForSingleObject(arrived, 60000), WAIT_OBJECT_0);
  EXPECT_EQ(last.subject, u"SM:2;CN=self;");
  EXPECT_EQ(last.kind, TARNMAIL_PAYLOAD_ATTACHMENT);
  EXPECT_EQ(last.payload, data);

  exports.unregisterListener(listener);
  exports.uninitialize();
  EXPECT_EQ(dlclose(library), 0);
  CloseHandle(arrived);
  // The application is done; the device's services end with it.
  device::RetireDefaultDevice();
}

// The process exits while messages flow: the transport is open, a listener is registered and
// three threads send to the device's own address. The library's load-time objects go at exit
// while the engine's threads (and the senders) still run; nothing may run on what they free
// (the sanitizer builds report it, and the child's exit code is then not 0).
volatile LONG g_deliveries = 0;
HANDLE g_enough = nullptr;

int32_t CountingDeliver(IncomingMessage*, const TarnmailChar*, const TarnmailChar*,
                        const TarnmailChar*, uint32_t, uint32_t, uint32_t) {
  if (InterlockedIncrement(&g_deliveries) == 6) SetEvent(g_enough);
  return 1;
}

DWORD SendForever(void*) {
  const char data[] = "abc";
  for (;;) {
    exports.sendAsAttachment(u"device@localhost", u"SM:r1;CN=self;", u"IPM.Note", data, 3,
                             u"message.dat");
    Sleep(1);
  }
}

// On the real clock, so that the senders and the device keep the engine busy while the exit
// runs (virtual time would stand still meanwhile).
void ExitWhileMessagesFlow(bool fromASender) {
  void* library = dlopen(TARNMAIL_SO_PATH, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) std::_Exit(2);
  ResolveAll(library);
  g_enough = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (exports.initialize() != 0) std::_Exit(3);
  TarnmailResult result = -1;
  if (exports.registerListener(&CountingDeliver, &Filter, &result) == nullptr || result < 0) {
    std::_Exit(4);
  }
  for (int i = 0; i < 3; ++i)
    CloseHandle(CreateThread(nullptr, 0, &SendForever, nullptr, 0, nullptr));
  if (WaitForSingleObject(g_enough, 120000) != WAIT_OBJECT_0) std::_Exit(5);
  if (fromASender) {
    CloseHandle(CreateThread(
        nullptr, 0, [](void*) -> DWORD { std::exit(0); }, nullptr, 0, nullptr));
    Sleep(INFINITE);
  }
  std::exit(0);
}

// The child exits with the senders and the engine's threads still running, on purpose, and
// leaves alive what those threads use: there is nothing for the leak checker to find, and its
// stop-the-world can fail while threads end under it. The child is the test binary run again,
// so it takes its sanitizer options from here; use-after-free and the rest are still reported.
class DlopenExit : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* options = std::getenv("ASAN_OPTIONS");
    saved_ = options != nullptr ? std::optional<std::string>(options) : std::nullopt;
    setenv("ASAN_OPTIONS", (saved_.value_or("") + ":detect_leaks=0").c_str(), 1);
  }
  void TearDown() override {
    if (saved_) {
      setenv("ASAN_OPTIONS", saved_->c_str(), 1);
    } else {
      unsetenv("ASAN_OPTIONS");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST_P(DlopenExit, ExitWithTheTransportOpenEndsCleanly) {
  EXPECT_EXIT(ExitWhileMessagesFlow(GetParam()), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(FromWhere, DlopenExit, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "OnAnotherThread" : "OnTheMainThread";
                         });

}  // namespace
