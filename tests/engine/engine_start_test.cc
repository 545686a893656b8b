// StartEngine, StopAndReleaseEngine and ScheduleMessageSearch over a store.
#include <gtest/gtest.h>

#include "engine/engine_start.h"
#include "engine/notification_engine.h"
#include "frame/transport_state.h"
#include "listeners/listener_registry.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "tarnmail.h"
#include "tests/engine/worker_thread.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;

class EngineStartTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ConstructListenerRegistry();
    threadsBefore_ = ce::testing::PlatformThreadCount();
  }
  void TearDown() override {
    DestroyListenerRegistry();
    StoreFixture::TearDown();
  }
  std::size_t InboxReads() const {
    admin::CallFilter filter;
    filter.op = admin::Op::kGetContentsTable;
    filter.object = Inbox();
    return admin::CountCalls(filter);
  }

  std::size_t threadsBefore_ = 0;
};

TEST_F(EngineStartTest, SecondStartKeepsTheOneEngine) {
  ASSERT_EQ(StartEngine(), S_OK);
  NotificationEngine* engine = g_Transport.Engine;
  ASSERT_NE(engine, nullptr);
  EXPECT_TRUE(IsEngineStarted());
  EXPECT_EQ(InterlockedRead(&engine->RefCount),
            5);  // the library, three threads, the session's advise
  EXPECT_EQ(ce::testing::PlatformThreadCount() - threadsBefore_, 3u);
  EXPECT_EQ(admin::AdviseCount(device_), 1u);

  EXPECT_EQ(StartEngine(), S_OK);
  EXPECT_EQ(g_Transport.Engine, engine);
  EXPECT_EQ(ce::testing::PlatformThreadCount() - threadsBefore_, 3u);
  EXPECT_EQ(admin::AdviseCount(device_), 1u);

  UninitializeTransport();
  EXPECT_FALSE(IsEngineStarted());
  EXPECT_EQ(g_Transport.Engine, nullptr);
  EXPECT_EQ(admin::AdviseCount(device_), 0u);
}

TEST_F(EngineStartTest, AdviseFailureLeavesNoEngine) {
  admin::FailCall(admin::Op::kAdvise, admin::kAnyObject, 1, MAPI_E_NO_ACCESS);
  EXPECT_EQ(StartEngine(), MAPI_E_NO_ACCESS);
  EXPECT_FALSE(IsEngineStarted());
  EXPECT_EQ(g_Transport.Engine, nullptr);
  EXPECT_EQ(admin::CountCalls(admin::Op::kUnadvise), 1u);
  EXPECT_EQ(StartEngine(), S_OK);  // tried again
}

TEST_F(EngineStartTest, EngineAllocationFailureIsOutOfMemory) {
  ce::testing::FailAllocationAt(1, /*persistent=*/true);
  EXPECT_EQ(StartEngine(), E_OUTOFMEMORY);
  ce::testing::ClearAllocationFaults();
  EXPECT_EQ(g_Transport.Engine, nullptr);
  EXPECT_FALSE(IsEngineStarted());
}

// Each lock, event and thread of the engine failing in turn: the start fails before any thread
// can run without what it needs, leaves no engine and no thread behind, and succeeds once
// nothing fails any more.
TEST_F(EngineStartTest, EachKernelObjectFailingInTurnFailsTheStartCleanly) {
  for (std::size_t n = 1;; ++n) {
    ce::testing::FailKernelObjectAt(n);
    const HRESULT hr = StartEngine();
    const std::size_t made = ce::testing::KernelObjectCount();
    ce::testing::ClearKernelObjectFaults();
    if (made < n) {
      EXPECT_EQ(hr, S_OK);
      EXPECT_TRUE(IsEngineStarted());
      EXPECT_GT(n, 7u);  // the queues' four objects, the engine's three, then its threads
      break;
    }
    EXPECT_TRUE(FAILED(hr)) << n;
    EXPECT_FALSE(IsEngineStarted()) << n;
    EXPECT_EQ(g_Transport.Engine, nullptr) << n;
    EXPECT_EQ(ce::testing::PlatformThreadCount(), threadsBefore_) << n;
    ASSERT_LT(n, 100u);
  }
  UninitializeTransport();
  EXPECT_EQ(ce::testing::PlatformThreadCount(), threadsBefore_);
}

TEST_F(EngineStartTest, ScheduleMessageSearchReachesOnlyARunningEngine) {
  ScheduleMessageSearch(0);  // no engine yet
  Sleep(60000);
  EXPECT_EQ(InboxReads(), 0u);

  ASSERT_EQ(StartEngine(), S_OK);
  ScheduleMessageSearch(0);
  Sleep(1000);
  EXPECT_EQ(InboxReads(), 1u);

  UninitializeTransport();
  ScheduleMessageSearch(0);  // gone again
  Sleep(60000);
  EXPECT_EQ(InboxReads(), 1u);
}

// ScheduleMessageSearch from another thread while engines come and go: each call either
// reaches a live engine or none (the sanitizer builds see any use of a freed one).
TEST_F(EngineStartTest, ScheduleMessageSearchRacesShutdownSafely) {
  volatile LONG done = 0;
  LONG calls = 0;
  {
    testing::WorkerThread asker(
        [&] {
          while (InterlockedRead(&done) == 0) {
            ScheduleMessageSearch(0);
            ++calls;
            Sleep(1);
          }
        },
        "asker");
    for (int round = 0; round < 20; ++round) {
      ASSERT_EQ(StartEngine(), S_OK);
      Sleep(round % 3);
      UninitializeTransport();
      ASSERT_EQ(InitializeTransport(), S_OK);
    }
    InterlockedExchange(&done, 1);
  }
  EXPECT_GT(calls, 0);
  EXPECT_EQ(g_Transport.Engine, nullptr);
}

// A listener's filter calling ScheduleMessageSearch while another thread's shutdown holds
// TransportLock and waits for the filter's thread: the call neither waits for TransportLock
// nor lets the engine go under it, and the shutdown goes on as soon as the filter returns.
struct FilterDuringShutdown {
  testing::TestEvent entered;
  testing::TestEvent go;
  volatile LONG calls = 0;
  DWORD elapsed = 0xFFFFFFFF;
};
FilterDuringShutdown* g_during = nullptr;

int32_t SchedulingFilter(const TarnmailChar*) {
  if (InterlockedIncrement(&g_during->calls) == 1) {
    g_during->entered.Set();
    g_during->go.Wait();
    const DWORD start = GetTickCount();
    ScheduleMessageSearch(0);
    g_during->elapsed = GetTickCount() - start;
  }
  return 2;
}

int32_t UnusedDelivery(IncomingMessage*, const TarnmailChar*, const TarnmailChar*,
                       const TarnmailChar*, uint32_t, uint32_t, uint32_t) {
  return 0;
}

TEST_F(EngineStartTest, ScheduleMessageSearchInsideACallbackDuringShutdown) {
  FilterDuringShutdown during;
  g_during = &during;
  ListenerHandle listener = RegisterListener(UnusedDelivery, SchedulingFilter, nullptr);
  ASSERT_NE(listener, nullptr);
  admin::MessageSpec spec;
  spec.props = {admin::Prop::Unicode(PR_SUBJECT_W, u"SM: x;CN=k;"),
                admin::Prop::Unicode(PR_MESSAGE_CLASS_W, u"IPM.Note"),
                admin::Prop::Unicode(PR_SENDER_EMAIL_ADDRESS_W, u"far@end")};
  admin::DeliverMessage(Inbox(), spec);
  ASSERT_TRUE(during.entered.Wait());

  DWORD shutdownTook = 0;
  {
    testing::WorkerThread closer(
        [&] {
          const DWORD start = GetTickCount();
          UninitializeTransport();
          shutdownTook = GetTickCount() - start;
        },
        "closer");
    Sleep(1000);  // the closer now holds TransportLock and waits for the advise thread
    during.go.Set();
  }
  EXPECT_EQ(during.elapsed, 0u);
  EXPECT_EQ(shutdownTook, 1000u);
  EXPECT_EQ(g_Transport.Engine, nullptr);
  UnregisterListener(listener);
  g_during = nullptr;
}

class ServiceFolderEngineStartTest : public EngineStartTest {
 protected:
  admin::DeviceOptions Options() const override {
    admin::DeviceOptions options;
    options.folders.push_back({u"Service E-Mail", admin::Special::kIpmSubtree});
    return options;
  }
};

TEST_F(ServiceFolderEngineStartTest, StartSetsTheServiceFolderSyncFlag) {
  const ObjectId folder = admin::FindFolder(Folder(admin::Special::kIpmSubtree), u"Service E-Mail");
  const ULONG flagsTag = g_Transport.NamedPropTags[FolderSyncFlags];
  ASSERT_NE(flagsTag, 0u);
  EXPECT_FALSE(admin::GetLong(folder, flagsTag).has_value());
  ASSERT_EQ(StartEngine(), S_OK);
  EXPECT_EQ(admin::GetLong(folder, flagsTag).value_or(0) & 1, 1);
}

class ClosedEngineStartTest : public EngineStartTest {
 protected:
  bool OpenOnSetUp() const override { return false; }
};

TEST_F(ClosedEngineStartTest, StartBeforeInitialisationFails) {
  EXPECT_EQ(StartEngine(), E_FAIL);
  EXPECT_EQ(g_Transport.Engine, nullptr);
  EXPECT_FALSE(IsEngineStarted());
  EXPECT_EQ(ce::testing::PlatformThreadCount(), threadsBefore_);
}

}  // namespace
}  // namespace tarnmail
