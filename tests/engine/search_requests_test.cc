// Requests for a search at once: how many wake the SearchThread, that none is lost, and when the
// AdviseThread makes the one a batch asks for.
#include <gtest/gtest.h>

#include <vector>

#include "engine/search_timer.h"
#include "listeners/listener_registry.h"
#include "store/lock_guard.h"
#include "store/store_write_lock.h"
#include "tests/engine/receive_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Arrival;
using admin::Op;
using testing::ReceiveFixture;

bool Signalled(HANDLE event) {
  return WaitForSingleObject(event, 0) == WAIT_OBJECT_0;
}

// A request made while one is still to start is covered by it and sets no event; once the
// search is taken off the timer, the next request wakes the thread again.
TEST(SearchTimerRequests, ASecondRequestBeforeTheSearchStartsWakesNobody) {
  ce::testing::VirtualClockScope clock;
  SearchTimer timer;
  ASSERT_TRUE(timer.HasEvent());
  timer.Schedule(0);
  EXPECT_TRUE(Signalled(timer.SearchEvent));
  ResetEvent(timer.SearchEvent);  // shows whether the next request sets it again
  timer.Schedule(0);
  timer.Schedule(-1);
  EXPECT_FALSE(Signalled(timer.SearchEvent));
  EXPECT_EQ(InterlockedRead(&timer.SearchNow), 1);

  timer.WaitUntilDue([] { return false; });  // returns at once: the search is due
  EXPECT_EQ(InterlockedRead(&timer.SearchNow), 0);
  timer.Schedule(0);
  EXPECT_TRUE(Signalled(timer.SearchEvent));
  EXPECT_EQ(InterlockedRead(&timer.SearchNow), 1);
}

class SearchRequestsTest : public ReceiveFixture {
 protected:
  void SetUp() override {
    ReceiveFixture::SetUp();
    StartListening();
    admin::ClearCallLog();
  }
};

// Requests made before the search starts bring one search; one made while it runs brings
// another after it.
TEST_F(SearchRequestsTest, ARequestDuringASearchBringsAnotherSearch) {
  NotificationEngine* engine = Engine();
  admin::RunBeforeCall(Op::kGetContentsTable, Inbox(), 1, [engine] {
    engine->ScheduleSearch(0);
    engine->ScheduleSearch(0);
  });
  const DWORD start = ce::testing::Now();
  engine->ScheduleSearch(0);
  engine->ScheduleSearch(0);
  Run(1000);
  EXPECT_EQ(ScanTimes(Inbox()), std::vector<DWORD>({start, start}));
}

// The AdviseThread's dispatch, played on this thread: a batch of several, whose first message
// is a send's, asks for no search while StoreWriteMutex is held; the search comes when the
// thread asks for what the dispatch owes, and only once.
TEST_F(SearchRequestsTest, ABatchsSearchIsAskedForOnceTheDispatchIsOver) {
  const ObjectId sent = Put(Outbox(), Transport(), Arrival::kSilent);
  Put(Inbox(), Transport(testing::KeySubject("waiting")), Arrival::kSilent);
  std::vector<BYTE> entryId = admin::EntryIdOf(sent);
  std::vector<BYTE> parentId = admin::EntryIdOf(Outbox());
  NOTIFICATION batch[2] = {};
  for (NOTIFICATION& notification : batch) {
    notification.ulEventType = fnevObjectCreated;
    notification.info.obj =
        OBJECT_NOTIFICATION{static_cast<ULONG>(entryId.size()), entryId.data(), MAPI_MESSAGE,
                            static_cast<ULONG>(parentId.size()), parentId.data()};
  }
  MessageIntake& intake = Engine()->Intake;
  {
    StoreWriteLock dispatch;
    MessageIntake::DeferOnThisThread(true);
    intake.OnNotify(2, batch);
    MessageIntake::DeferOnThisThread(false);
    Run(1000);
    EXPECT_TRUE(ScanTimes(Inbox()).empty());
  }
  const DWORD asked = ce::testing::Now();
  intake.ScheduleDeferredSearch();
  Run(1000);
  intake.ScheduleDeferredSearch();
  Run(1000);
  EXPECT_EQ(ScanTimes(Inbox()), std::vector<DWORD>{asked});
  EXPECT_EQ(DeliveryCount(u"SM: waiting;CN=k;"), 1u);
}

// The search a batch asks for does not wait for RegistryMutex, which the AdviseThread needs
// next to offer the batch's first message (a long DeliveryCallback may hold it).
TEST_F(SearchRequestsTest, ABatchsSearchDoesNotWaitForTheOfferOfItsFirstMessage) {
  std::vector<admin::Event> events;
  for (const char* n : {"1", "2"}) {
    const ObjectId message = Put(Inbox(), Transport(testing::KeySubject(n)), Arrival::kSilent);
    events.push_back(admin::EventFor(message, fnevNewMail));
  }
  const DWORD start = ce::testing::Now();
  {
    LockGuard registry(RegistryMutex(), LockGuard::kMutex);
    admin::RaiseEvents(device_, events);
    Run(1000);
    EXPECT_EQ(ScanTimes(Inbox()), std::vector<DWORD>{start});
  }
  Run(1000);
  EXPECT_EQ(DeliveryCount(u"SM: 1;CN=k;"), 1u);
  EXPECT_EQ(DeliveryCount(u"SM: 2;CN=k;"), 1u);
}

}  // namespace
}  // namespace tarnmail
