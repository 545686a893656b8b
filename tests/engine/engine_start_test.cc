// StartEngine, StopAndReleaseEngine and ScheduleMessageSearch over a store.
#include <gtest/gtest.h>

#include "engine/notification_engine.h"
#include "frame/transport_state.h"
#include "listeners/listener_registry.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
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
