// The last UninitializeTransport while mail keeps arriving and callbacks run, then a new
// InitializeTransport and a new registration, many times over. Every shutdown ends within the
// engine's bounded waits, nothing crashes or is used after its release, and each round leaves
// the store's objects and buffers as it found them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "frame/transport_state.h"
#include "platform/ce/kernel.h"
#include "platform/mapi/msg_status.h"
#include "platform/mapi/tags.h"
#include "tests/reliability/reliability_fixture.h"
#include "tests/reliability/stress_scale.h"

namespace tarnmail::reliability {
namespace {

// Every bounded wait of a shutdown, one after the other: closing each of the two queues, the
// unadvise, then each of the three worker threads.
constexpr DWORD kShutdownBound = 6 * 30000;

struct ShutdownWorld {
  std::atomic<bool> stop{false};
  std::atomic<int> inCallback{0};
  std::atomic<int> callbacks{0};
  std::atomic<int> badCopies{0};
  std::atomic<int> put{0};
  std::atomic<int> sends{0};
  std::atomic<int> failedSends{0};
  std::atomic<DWORD> longestShutdown{0};
  std::atomic<int> slowShutdowns{0};
  ObjectId inbox = admin::kNoObject;
  ObjectId service = admin::kNoObject;
  admin::DeviceId device = 0;
};
ShutdownWorld* g_world = nullptr;

void NoteShutdown(DWORD took) {
  ShutdownWorld& w = *g_world;
  DWORD longest = w.longestShutdown;
  while (took > longest && !w.longestShutdown.compare_exchange_weak(longest, took)) {
  }
  if (took > kShutdownBound) ++w.slowShutdowns;
}

void TimedUninitialize() {
  const DWORD start = ce::testing::Now();
  UninitializeTransport();
  NoteShutdown(ce::testing::Now() - start);
}

int32_t Filter(const TarnmailChar* key) {
  return key != nullptr && key[0] == u'k' && key[1] == 0 ? 0 : 2;
}

int32_t Delivery(IncomingMessage* message, const TarnmailChar*, const TarnmailChar*,
                 const TarnmailChar*, uint32_t payloadLength, uint32_t entryIdLength, uint32_t) {
  ShutdownWorld& w = *g_world;
  ++w.inCallback;
  const int n = ++w.callbacks;
  std::string payload(payloadLength, '\0');
  std::vector<BYTE> entryId(entryIdLength);
  if (GetMessageData(message, payload.data(), payloadLength, entryId.data(), entryIdLength) != 1 ||
      payload.find("payload") == std::string::npos) {
    ++w.badCopies;
  }
  IsDeleted(message);
  // Still running when the shutdown comes, now and then.
  Sleep(static_cast<DWORD>(n % 4) * 15);
  int32_t reply = n % 3 == 0 ? 1 : 2;
  if (n % 5 == 0) {
    // Refused once the transport is closing; the message then stays for a later search.
    DeleteMessageFromStore(entryId.data(), entryIdLength, 1);
    reply = 0;
  }
  --w.inCallback;
  return reply;
}

DWORD FeederThread(void*) {
  ShutdownWorld& w = *g_world;
  std::mt19937 random(static_cast<unsigned>(w.put.load()) + 3);
  while (!w.stop) {
    const int batch = 1 + static_cast<int>(random() % 5);
    admin::HoldNotifications(w.device, true);
    for (int b = 0; b < batch; ++b) {
      const int i = ++w.put;
      admin::MessageSpec spec;
      spec.props = {
          admin::Prop::Unicode(PR_SUBJECT_W, U16("SM: load " + std::to_string(i) + ";CN=k;")),
          admin::Prop::Unicode(PR_MESSAGE_CLASS_W, u"IPM.Note"),
          admin::Prop::Unicode(PR_SENDER_EMAIL_ADDRESS_W, u"far@end"),
          admin::Prop::Long(PR_MESSAGE_FLAGS, 0),
          admin::Prop::String8(PR_BODY_A, std::string(kStartMarker) + "payload" + kEndMarker),
          admin::Prop::Long(PR_MSG_STATUS, static_cast<LONG>(kMsgStatusPlainBody)),
      };
      admin::AddMessage(i % 4 == 0 ? w.service : w.inbox, spec, admin::Arrival::kNewMail);
    }
    admin::HoldNotifications(w.device, false);
    if (random() % 4 == 0) ScheduleMessageSearch(0);
    Sleep(10 + random() % 120);
  }
  return 0;
}

// Holds its own reference around each send, so its sends never outlive the transport; its
// UninitializeTransport is now and then the last one.
DWORD SenderThread(void*) {
  ShutdownWorld& w = *g_world;
  static const std::u16string body =
      u"#043f945bde8c4c49a0cbe15d35abf0a4#x#160d219e19fc456d87b41d34e93ddd35#";
  while (!w.stop) {
    if (InitializeTransport() == S_OK) {
      ++w.sends;
      if (SendInBody(u"far@end", u"SM: out;CN=x;", u"IPM.Note", body.data(),
                     static_cast<uint32_t>(body.size())) != S_OK) {
        ++w.failedSends;
      }
    }
    TimedUninitialize();
    Sleep(40);
  }
  return 0;
}

class ShutdownUnderLoad : public ReliabilityFixture {};

TEST_F(ShutdownUnderLoad, LastUninitializeWhileMailFlows) {
  ShutdownWorld world;
  world.inbox = Inbox();
  world.service = ServiceFolder();
  world.device = device_;
  g_world = &world;
  const int rounds = static_cast<int>(StressScale(100, 60));
  std::mt19937 random(5);
  int duringCallback = 0;
  ListenerHandle previous = nullptr;

  for (int round = 0; round < rounds && !HasFailure(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const Baseline baseline = TakeBaseline();
    world.stop = false;
    Open();
    // A new registration starts this round's engine; the last round's listener is still there.
    HRESULT hr = E_FAIL;
    ListenerHandle listener = RegisterListener(&Delivery, &Filter, &hr);
    ASSERT_EQ(hr, S_OK);
    std::vector<HANDLE> threads = {CreateThread(nullptr, 0, FeederThread, nullptr, 0, nullptr)};
    if (round % 2 == 1)
      threads.push_back(CreateThread(nullptr, 0, SenderThread, nullptr, 0, nullptr));
    for (HANDLE t : threads) ASSERT_NE(t, nullptr);

    Sleep(200 + random() % 1500);
    duringCallback += world.inCallback > 0 ? 1 : 0;
    TimedUninitialize();
    world.stop = true;
    for (HANDLE t : threads) {
      EXPECT_EQ(WaitForSingleObject(t, INFINITE), WAIT_OBJECT_0);
      CloseHandle(t);
    }
    EXPECT_FALSE(IsStoreReady());
    EXPECT_EQ(g_Transport.Engine, nullptr);
    EXPECT_EQ(g_Transport.InitCount, 0);
    if (previous != nullptr) UnregisterListener(previous);
    previous = listener;
    EmptyFolders();
    const Baseline now = TakeBaseline();
    EXPECT_EQ(now.objects, baseline.objects) << "store objects leaked";
    EXPECT_EQ(now.buffers, baseline.buffers) << "store buffers leaked";
  }
  if (previous != nullptr) UnregisterListener(previous);

  EXPECT_EQ(world.slowShutdowns, 0) << "a shutdown took longer than its bounded waits";
  EXPECT_EQ(world.badCopies, 0);
  EXPECT_EQ(world.failedSends, 0) << "a send failed while its caller held the transport open";
  EXPECT_GT(world.callbacks, 0);
  std::printf(
      "[ shutdown ] %d rounds, %d messages put in, %d callbacks, %d sends, %d shutdowns "
      "with a callback running, longest shutdown %u ms virtual\n",
      rounds, world.put.load(), world.callbacks.load(), world.sends.load(), duringCallback,
      world.longestShutdown.load());
  g_world = nullptr;
}

// A listener whose first DeliveryCallback outlasts the shutdown's waits.
struct StuckListener {
  std::atomic<int> calls{0};
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  std::atomic<int> copied{0};
  std::atomic<HRESULT> lateRemoval{S_OK};
};
StuckListener* g_stuck = nullptr;

int32_t StuckDelivery(IncomingMessage* message, const TarnmailChar*, const TarnmailChar*,
                      const TarnmailChar*, uint32_t payloadLength, uint32_t entryIdLength,
                      uint32_t) {
  StuckListener& s = *g_stuck;
  const bool first = ++s.calls == 1;
  if (first) {
    s.inside = true;
    Sleep(100000);
  }
  // After the shutdown the record and the message handed over are still the callback's.
  std::string payload(payloadLength, '\0');
  std::vector<BYTE> entryId(entryIdLength);
  if (GetMessageData(message, payload.data(), payloadLength, entryId.data(), entryIdLength) == 1 &&
      payload.find("payload") != std::string::npos) {
    ++s.copied;
  }
  IsDeleted(message);
  if (first) {
    s.lateRemoval = DeleteMessageFromStore(entryId.data(), entryIdLength, 1);
    s.finished = true;
  }
  return 1;
}

TEST_F(ShutdownUnderLoad, CallbackOutlastsTheShutdownWaits) {
  StuckListener stuck;
  g_stuck = &stuck;
  const Baseline baseline = TakeBaseline();
  const std::size_t threadsBefore = ce::testing::PlatformThreadCount();
  Open();
  HRESULT hr = E_FAIL;
  ListenerHandle listener = RegisterListener(&StuckDelivery, &Filter, &hr);
  ASSERT_EQ(hr, S_OK);
  admin::MessageSpec spec;
  spec.props = {
      admin::Prop::Unicode(PR_SUBJECT_W, u"SM: stuck;CN=k;"),
      admin::Prop::Unicode(PR_MESSAGE_CLASS_W, u"IPM.Note"),
      admin::Prop::Unicode(PR_SENDER_EMAIL_ADDRESS_W, u"far@end"),
      admin::Prop::Long(PR_MESSAGE_FLAGS, 0),
      admin::Prop::String8(PR_BODY_A, std::string(kStartMarker) + "payload" + kEndMarker),
      admin::Prop::Long(PR_MSG_STATUS, static_cast<LONG>(kMsgStatusPlainBody)),
  };
  const ObjectId message = admin::AddMessage(Inbox(), spec, admin::Arrival::kNewMail);
  for (int i = 0; i < 100 && !stuck.inside; ++i) Sleep(100);
  ASSERT_TRUE(stuck.inside);

  const DWORD start = ce::testing::Now();
  UninitializeTransport();
  const DWORD took = ce::testing::Now() - start;
  // The dispatch thread got its 30000 ms and no more; the engine lives on with that thread.
  EXPECT_GE(took, 30000u);
  EXPECT_LE(took, kShutdownBound);
  EXPECT_FALSE(IsStoreReady());
  EXPECT_FALSE(stuck.finished);

  for (int i = 0; i < 200 && ce::testing::PlatformThreadCount() > threadsBefore; ++i) Sleep(1000);
  EXPECT_TRUE(stuck.finished);
  EXPECT_EQ(ce::testing::PlatformThreadCount(), threadsBefore);
  EXPECT_EQ(stuck.copied, 1);
  // The session lives on with the engine's thread, so the callback's own removal is made, and
  // the consumed message is not offered to the next engine.
  EXPECT_EQ(stuck.lateRemoval, S_OK);
  EXPECT_FALSE(admin::Exists(message));
  EXPECT_EQ(TakeBaseline().objects, baseline.objects);
  EXPECT_EQ(TakeBaseline().buffers, baseline.buffers);

  Open();
  ListenerHandle next = RegisterListener(&StuckDelivery, &Filter, &hr);
  ASSERT_EQ(hr, S_OK);
  ScheduleMessageSearch(0);
  Sleep(5000);
  EXPECT_EQ(stuck.calls, 1);
  Close();
  UnregisterListener(listener);
  UnregisterListener(next);
  EXPECT_EQ(TakeBaseline().objects, baseline.objects);
  EXPECT_EQ(TakeBaseline().buffers, baseline.buffers);
  g_stuck = nullptr;
}

// A worker inside one of its 30 s property reads when the last UninitializeTransport comes: the
// advise thread reading the sender of a message that has none (holding StoreWriteMutex), the
// dispatch thread reading the status of a message that has none, or the retry pass doing so
// for a parked message (holding the RetryQueue's mutex, which the shutdown's close waits for).
struct BoundedRead {
  const char* name;
  ULONG missing;     // the property the message lacks
  bool deliverable;  // the next engine delivers it (a search takes it without a sender)
  bool parked;       // partial first; its status goes once it waits on the RetryQueue
};
const BoundedRead kBoundedReads[] = {
    {"sender", PR_SENDER_EMAIL_ADDRESS_W, true, false},
    {"status", PR_MSG_STATUS, false, false},
    {"parked_status", PR_MSG_STATUS, false, true},
};

std::atomic<int> g_boundedDeliveries{0};
int32_t CountingDelivery(IncomingMessage*, const TarnmailChar*, const TarnmailChar*,
                         const TarnmailChar*, uint32_t, uint32_t, uint32_t) {
  ++g_boundedDeliveries;
  return 1;
}

class ShutdownDuringBoundedRead : public ReliabilityFixture,
                                  public ::testing::WithParamInterface<BoundedRead> {};

TEST_P(ShutdownDuringBoundedRead, EndsWithinItsWaitsAndLosesNothing) {
  const BoundedRead& c = GetParam();
  g_boundedDeliveries = 0;
  const Baseline baseline = TakeBaseline();
  const std::size_t threadsBefore = ce::testing::PlatformThreadCount();
  Open();
  HRESULT hr = E_FAIL;
  ListenerHandle listener = RegisterListener(&CountingDelivery, &Filter, &hr);
  ASSERT_EQ(hr, S_OK);
  admin::MessageSpec spec;
  for (const admin::Prop& p : {
           admin::Prop::Unicode(PR_SUBJECT_W, u"SM: bounded;CN=k;"),
           admin::Prop::Unicode(PR_MESSAGE_CLASS_W, u"IPM.Note"),
           admin::Prop::Unicode(PR_SENDER_EMAIL_ADDRESS_W, u"far@end"),
           admin::Prop::Long(PR_MESSAGE_FLAGS, 0),
           admin::Prop::String8(PR_BODY_A, std::string(kStartMarker) + "payload" + kEndMarker),
           admin::Prop::Long(PR_MSG_STATUS, static_cast<LONG>(kMsgStatusPlainBody)),
       }) {
    if (p.tag != c.missing || c.parked) spec.props.push_back(p);
  }
  if (c.parked)
    spec.props.back() =
        admin::Prop::Long(PR_MSG_STATUS, kMsgStatusPlainBody | kMsgStatusHeadersOnly);
  const ObjectId message = admin::AddMessage(Inbox(), spec, admin::Arrival::kNewMail);
  if (c.parked) {
    Sleep(1000);
    ASSERT_NE(admin::GetLong(message, PR_MSG_STATUS).value_or(0) & MSGSTATUS_REMOTE_DOWNLOAD, 0);
    admin::DeleteProp(message, c.missing);
    Sleep(2500);  // the next retry pass reads its status now
  } else {
    Sleep(1000);  // the worker is inside its read now
  }

  const DWORD start = ce::testing::Now();
  UninitializeTransport();
  const DWORD took = ce::testing::Now() - start;
  EXPECT_LE(took, kShutdownBound);
  EXPECT_FALSE(IsStoreReady());
  for (int i = 0; i < 200 && ce::testing::PlatformThreadCount() > threadsBefore; ++i) Sleep(1000);
  EXPECT_EQ(ce::testing::PlatformThreadCount(), threadsBefore);
  EXPECT_TRUE(admin::Exists(message));
  EXPECT_EQ(g_boundedDeliveries, 0);
  EXPECT_EQ(TakeBaseline().objects, baseline.objects);
  EXPECT_EQ(TakeBaseline().buffers, baseline.buffers);

  Open();
  ListenerHandle next = RegisterListener(&CountingDelivery, &Filter, &hr);
  ASSERT_EQ(hr, S_OK);
  ScheduleMessageSearch(0);
  Sleep(40000);
  EXPECT_EQ(g_boundedDeliveries > 0, c.deliverable);
  EXPECT_EQ(admin::Exists(message), !c.deliverable);
  Close();
  UnregisterListener(listener);
  UnregisterListener(next);
  EXPECT_EQ(TakeBaseline().objects, baseline.objects);
  EXPECT_EQ(TakeBaseline().buffers, baseline.buffers);
  std::printf("[ shutdown ] while the %s read waits out its bound: %u ms virtual\n", c.name, took);
}

void PrintTo(const BoundedRead& c, std::ostream* os) {
  *os << c.name;
}

INSTANTIATE_TEST_SUITE_P(Reads, ShutdownDuringBoundedRead, ::testing::ValuesIn(kBoundedReads),
                         [](const ::testing::TestParamInfo<BoundedRead>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace tarnmail::reliability
