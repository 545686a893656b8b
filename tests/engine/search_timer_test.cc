// The search timer in virtual time: when the SearchThread runs a search, seen in the store's
// call log as the SearchThread's reading of the Inbox contents.
#include <gtest/gtest.h>

#include <vector>

#include "engine/engine_start.h"
#include "engine/notification_engine.h"
#include "frame/allocation.h"
#include "frame/transport_state.h"
#include "listeners/listener_registry.h"
#include "platform/ce/registry_admin.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "tests/engine/worker_thread.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;

constexpr WCHAR kSyncKey[] = u"System\\State\\Cradlelink";
constexpr WCHAR kSyncValue[] = u"Synchronizing";

class SearchTimerTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ConstructListenerRegistry();
    ce::admin::RegistryClear();
    engine_ = NewObject<NotificationEngine>(g_Transport.Session);
    ASSERT_NE(engine_, nullptr);
    engine_->AddRef();
    ASSERT_EQ(engine_->Start(), S_OK);
    admin::ClearCallLog();
    start_ = GetTickCount();
  }
  void TearDown() override {
    StopAndReleaseEngine(engine_);  // null when SetUp failed early
    ce::admin::RegistryClear();
    DestroyListenerRegistry();
    StoreFixture::TearDown();
  }

  // Milliseconds after the test's start at which a search read the Inbox.
  std::vector<DWORD> Searches() const {
    admin::CallFilter filter;
    filter.op = admin::Op::kGetContentsTable;
    filter.object = Inbox();
    filter.thread = engine_->WorkerThreadIds[1];
    std::vector<DWORD> times;
    for (const admin::Call& call : admin::FindCalls(filter)) times.push_back(call.time - start_);
    return times;
  }
  // Lets virtual time run up to ms after the test's start.
  void RunUntil(DWORD ms) {
    const DWORD now = GetTickCount() - start_;
    if (ms > now) Sleep(ms - now);
  }

  NotificationEngine* engine_ = nullptr;
  DWORD start_ = 0;
};

using Times = std::vector<DWORD>;

TEST_F(SearchTimerTest, ZeroOrNegativeDelaySearchesAtOnce) {
  engine_->ScheduleSearch(0);
  RunUntil(1000);
  engine_->ScheduleSearch(-7);
  RunUntil(100000);
  EXPECT_EQ(Searches(), Times({0, 1000}));
}

TEST_F(SearchTimerTest, ShorterDelayTakesOverALongerOneIsIgnored) {
  engine_->ScheduleSearch(30000);
  RunUntil(1000);
  engine_->ScheduleSearch(60000);
  EXPECT_EQ(InterlockedRead(&engine_->Timer.SearchDelay), 30000);
  EXPECT_NE(WaitForSingleObject(engine_->Timer.SearchEvent, 0), WAIT_OBJECT_0);  // nobody woken
  RunUntil(2000);
  engine_->ScheduleSearch(10000);
  RunUntil(200000);
  EXPECT_EQ(Searches(), Times({12000}));
}

TEST_F(SearchTimerTest, LongDelayIsWaitedInPiecesOf30000) {
  engine_->ScheduleSearch(60000);
  RunUntil(45000);
  EXPECT_EQ(InterlockedRead(&engine_->Timer.SearchDelay), 30000);  // one piece waited
  RunUntil(200000);
  EXPECT_EQ(Searches(), Times({60000}));
}

TEST_F(SearchTimerTest, ImmediateSearchSpendsAPendingDelayOfAtMost30000) {
  engine_->ScheduleSearch(30000);
  RunUntil(5000);
  engine_->ScheduleSearch(0);
  RunUntil(200000);
  EXPECT_EQ(Searches(), Times({5000}));
}

TEST_F(SearchTimerTest, ImmediateSearchLeavesTheRestOfALongerDelay) {
  engine_->ScheduleSearch(60000);
  RunUntil(5000);
  engine_->ScheduleSearch(0);
  RunUntil(200000);
  EXPECT_EQ(Searches(), Times({5000, 35000}));
}

// A wake that no request explains (the event set again for the delay already being waited)
// takes off only the time waited, so the search still comes when it was due.
TEST_F(SearchTimerTest, UnexplainedWakeCountsOnlyTheTimeWaited) {
  engine_->ScheduleSearch(30000);
  RunUntil(1000);
  SetEvent(engine_->Timer.SearchEvent);
  RunUntil(200000);
  EXPECT_EQ(Searches(), Times({30000}));
}

TEST_F(SearchTimerTest, SynchronisingDeviceHoldsTheSearchBackAtMostTenSleeps) {
  ASSERT_EQ(ce::admin::RegistrySetDword(kSyncKey, kSyncValue, 1), ERROR_SUCCESS);
  engine_->ScheduleSearch(0);
  RunUntil(100000);
  EXPECT_EQ(Searches(), Times({20000}));  // ten sleeps of 2000 ms, then anyway

  ce::admin::RegistrySetDword(kSyncKey, kSyncValue, 1);
  engine_->ScheduleSearch(0);  // at 100000
  RunUntil(105000);
  ce::admin::RegistryDeleteValue(kSyncKey, kSyncValue);
  RunUntil(200000);
  EXPECT_EQ(Searches(), Times({20000, 106000}));  // the sleep that ends after the change
}

// An engine nobody asks never searches, and none of its threads waits with a time-out. After
// an idle hour each waits without a deadline; then, with the test waiting as well, every
// thread of the process does, which the virtual clock reports as a deadlock.
TEST_F(SearchTimerTest, EngineNobodyAsksNeverSearchesAndNeverWakes) {
  RunUntil(3600000);
  std::size_t engineThreads = 0;
  for (const ce::testing::ThreadInfo& thread : ce::testing::Threads()) {
    const DWORD* ids = const_cast<const DWORD*>(engine_->WorkerThreadIds);
    if (thread.id != ids[0] && thread.id != ids[1] && thread.id != ids[2]) continue;
    ++engineThreads;
    EXPECT_TRUE(thread.blocked) << thread.name;
    EXPECT_EQ(thread.waitsOn.find(" until "), std::string::npos) << thread.waitsOn;
  }
  ASSERT_EQ(engineThreads, 3u);
  EXPECT_EQ(admin::CallLog().size(), 0u) << admin::DumpCallLog();
  ASSERT_FALSE(HasFailure());  // a thread with a deadline would keep the clock from stopping

  const DWORD before = GetTickCount();
  testing::TestEvent never;
  {
    ce::testing::ExpectDeadlockScope expect;
    ce::testing::ClearDeadlockReports();
    EXPECT_EQ(WaitForSingleObject(never.handle(), INFINITE), WAIT_FAILED);
    EXPECT_EQ(ce::testing::DeadlockCount(), 1u);
  }
  EXPECT_EQ(GetTickCount(), before);
  EXPECT_TRUE(Searches().empty());
}

}  // namespace
}  // namespace tarnmail
