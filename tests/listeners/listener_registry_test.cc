/*
 * Exercises the listener list in g_ListenerRegistry: registration, activation, the walk
 * FindListener makes for a key, and removal while a filter is running. The walk asks active
 * listeners in the order they were registered and stops at the first answer other than 2.
 * Filter<N> answers from g_filters[N] and records the key there, so a test sets the answers first
 * and then reads who was asked. Registration also starts the notification engine when it is not
 * running, which needs an open transport and a constructed registry.
 */
#include "listeners/listener_registry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/transport_state.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "tests/engine/worker_thread.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

using testing::TestEvent;
using testing::WorkerThread;

// Filters are plain functions: each answers from a table the test fills, and records the keys
// it was asked about.
struct FilterState {
  // 2 means "not mine", so a filter whose answer a test does not set claims nothing.
  LONG answer = 2;
  std::vector<std::u16string> asked;
};
FilterState g_filters[4];

// A filter gets the key and no context pointer, so each N makes a separate function with its own
// slot. N must be below 4, the size of g_filters.
template <int N>
int32_t Filter(const TarnmailChar* key) {
  // Stores a copy of the key, which stays readable after the walk is over.
  g_filters[N].asked.emplace_back(key);
  return g_filters[N].answer;
}

// Registration needs a callback here that is not null; its address is all these tests use.
int32_t Deliver(IncomingMessage*, const TarnmailChar*, const TarnmailChar*, const TarnmailChar*,
                uint32_t, uint32_t, uint32_t) {
  return 0;
}

// The registry over an open transport, so that the first registration starts the engine.
class ListenerRegistryTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ConstructListenerRegistry();
    // The table is global, so answers and keys from the previous test have to be cleared.
    for (FilterState& f : g_filters) f = FilterState{};
  }
  void TearDown() override {
    // The registry goes before the fixture closes the transport, in the reverse order of SetUp.
    DestroyListenerRegistry();
    StoreFixture::TearDown();
  }

  ListenerHandle Register(FilterCallback filter) {
    // Starts as a failure, so a registration that never writes its result does not pass as S_OK.
    TarnmailResult hr = E_FAIL;
    ListenerHandle handle = RegisterListener(Deliver, filter, &hr);
    EXPECT_EQ(hr, S_OK);
    EXPECT_NE(handle, nullptr);
    return handle;
  }
  ULONG Count() const { return g_ListenerRegistry.Count; }
};

TEST_F(ListenerRegistryTest, NullCallbackIsRefusedAndStartsNothing) {
  // Starts as S_OK, so E_POINTER can only come from the call. The second refusal swaps which of
  // the two callbacks is null.
  TarnmailResult hr = S_OK;
  EXPECT_EQ(RegisterListener(Deliver, nullptr, &hr), nullptr);
  EXPECT_EQ(hr, E_POINTER);
  EXPECT_EQ(RegisterListener(nullptr, Filter<0>, &hr), nullptr);
  EXPECT_EQ(hr, E_POINTER);
  EXPECT_FALSE(IsEngineStarted());
  EXPECT_EQ(Count(), 0u);
}

TEST_F(ListenerRegistryTest, FirstRegistrationStartsTheEngineOnce) {
  EXPECT_FALSE(IsEngineStarted());
  ListenerHandle first = Register(Filter<0>);
  EXPECT_TRUE(IsEngineStarted());
  NotificationEngine* engine = g_Transport.Engine;
  ASSERT_NE(engine, nullptr);
  ListenerHandle second = RegisterListener(Deliver, Filter<1>, nullptr);  // writes no result
  ASSERT_NE(second, nullptr);
  // The second registration finds the engine running and must leave it in place rather than make
  // another.
  EXPECT_EQ(g_Transport.Engine, engine);
  EXPECT_EQ(Count(), 2u);
  UnregisterListener(first);
  UnregisterListener(second);
  EXPECT_EQ(Count(), 0u);
}

TEST_F(ListenerRegistryTest, ListenersOutliveAShutdownAndTheNextRegistrationStartsANewEngine) {
  ListenerHandle first = Register(Filter<0>);
  g_filters[0].answer = 0;
  UninitializeTransport();
  EXPECT_FALSE(IsEngineStarted());
  EXPECT_EQ(g_Transport.Engine, nullptr);
  EXPECT_EQ(Count(), 1u);
  LONG answer = -1;
  // The list belongs to the registry and not to the transport, so the shutdown leaves the listener
  // findable without an engine.
  EXPECT_EQ(FindListener(u"k", &answer), first);  // still registered

  ASSERT_EQ(InitializeTransport(), S_OK);
  ListenerHandle second = Register(Filter<1>);
  EXPECT_TRUE(IsEngineStarted());
  EXPECT_EQ(Count(), 2u);
  UnregisterListener(second);
  UnregisterListener(first);
}

TEST_F(ListenerRegistryTest, FirstRegisteredClaimsFirstAcrossDeactivation) {
  ListenerHandle first = Register(Filter<0>);
  ListenerHandle second = Register(Filter<1>);
  g_filters[0].answer = 0;
  g_filters[1].answer = 0;
  LONG answer = -1;
  EXPECT_EQ(FindListener(u"k", &answer), first);
  EXPECT_EQ(answer, 0);
  // The walk ended at the first listener, so the second one never saw the key.
  EXPECT_TRUE(g_filters[1].asked.empty());

  EXPECT_EQ(DeactivateListener(first), 1);
  EXPECT_EQ(FindListener(u"k", &answer), second);
  // The one entry comes from the first walk; the walk after the deactivation added none.
  EXPECT_EQ(g_filters[0].asked.size(), 1u);  // an inactive listener is not asked

  EXPECT_EQ(ActivateListener(first), 0);
  // Reactivation keeps the listener's old place: it is asked before the second one again and has
  // not moved to the end.
  EXPECT_EQ(FindListener(u"k", &answer), first);
  UnregisterListener(first);
  UnregisterListener(second);
}

// The walk goes past the 2, stops at the 1 and returns that listener with answer 1. The third
// would have answered 0 but is not reached, so 1 ends a walk just as 0 does.
TEST_F(ListenerRegistryTest, AnswerOtherThanTwoEndsTheWalk) {
  ListenerHandle declines = Register(Filter<0>);
  ListenerHandle holds = Register(Filter<1>);
  ListenerHandle takes = Register(Filter<2>);
  g_filters[0].answer = 2;
  g_filters[1].answer = 1;
  g_filters[2].answer = 0;
  LONG answer = -1;
  EXPECT_EQ(FindListener(u"key", &answer), holds);
  EXPECT_EQ(answer, 1);
  EXPECT_EQ(g_filters[0].asked, std::vector<std::u16string>({u"key"}));
  EXPECT_TRUE(g_filters[2].asked.empty());
  for (ListenerHandle h : {declines, holds, takes}) UnregisterListener(h);
}

TEST_F(ListenerRegistryTest, EmptyKeyIsOfferedLikeAnyOther) {
  ListenerHandle listener = Register(Filter<0>);
  g_filters[0].answer = 0;
  LONG answer = -1;
  // An empty string is a key and reaches the filters, unlike a null pointer, for which nobody is
  // asked.
  EXPECT_EQ(FindListener(u"", &answer), listener);
  EXPECT_EQ(g_filters[0].asked, std::vector<std::u16string>({u""}));
  UnregisterListener(listener);
}

TEST_F(ListenerRegistryTest, NobodyClaimingLeavesTheAnswerAlone) {
  // 42 is no filter answer, so it shows that an unsuccessful walk leaves the caller's variable
  // alone.
  LONG answer = 42;
  EXPECT_EQ(FindListener(u"k", &answer), nullptr);  // no listeners
  ListenerHandle inactive = Register(Filter<0>);
  ListenerHandle declines = Register(Filter<1>);
  g_filters[0].answer = 0;
  DeactivateListener(inactive);
  EXPECT_EQ(FindListener(u"k", &answer), nullptr);
  EXPECT_EQ(FindListener(nullptr, &answer), nullptr);  // no key: nobody is asked
  EXPECT_EQ(answer, 42);
  EXPECT_TRUE(g_filters[0].asked.empty());
  // Of the three walks just the second reaches a filter: the first finds an empty list and the
  // third has no key.
  EXPECT_EQ(g_filters[1].asked.size(), 1u);
  UnregisterListener(inactive);
  UnregisterListener(declines);
}

TEST_F(ListenerRegistryTest, ActivationAnswersWhatItWasBefore) {
  ListenerHandle listener = Register(Filter<0>);
  // A new listener is active from the start, so activating it reports 1. Each later call likewise
  // returns the state it found, not the one it set.
  EXPECT_EQ(ActivateListener(listener), 1);
  EXPECT_EQ(DeactivateListener(listener), 1);
  EXPECT_EQ(DeactivateListener(listener), 0);
  EXPECT_EQ(ActivateListener(listener), 0);
  EXPECT_EQ(ActivateListener(listener), 1);
  UnregisterListener(listener);
}

TEST_F(ListenerRegistryTest, NullHandlesAreIgnored) {
  UnregisterListener(nullptr);
  EXPECT_EQ(ActivateListener(nullptr), 0);
  EXPECT_EQ(DeactivateListener(nullptr), 0);
}

// An allocation failing after the engine has started: nothing registered, the engine runs on.
TEST_F(ListenerRegistryTest, AllocationFailureRegistersNothing) {
  ListenerHandle first = Register(Filter<0>);
  // A registration makes at least three allocations, as each of these faults leads to
  // E_OUTOFMEMORY. Whatever was made before the failing one has to be undone, so the count stays
  // at 1.
  for (std::size_t n = 1; n <= 3; ++n) {
    ce::testing::FailAllocationAt(n);
    TarnmailResult hr = S_OK;
    EXPECT_EQ(RegisterListener(Deliver, Filter<1>, &hr), nullptr) << n;
    EXPECT_EQ(hr, E_OUTOFMEMORY) << n;
    ce::testing::ClearAllocationFaults();
    EXPECT_EQ(Count(), 1u);
    EXPECT_TRUE(IsEngineStarted());
  }
  UnregisterListener(first);
}

// A filter may unregister other listeners, and even (against its contract) its own: the walk
// goes on safely and a listener gone during its own call claims nothing.
TEST_F(ListenerRegistryTest, FilterUnregisteringListenersDuringTheWalk) {
  // Static because a lambda passed as a plain function pointer cannot capture. The handles are
  // filled in before the walk that uses them.
  static ListenerHandle s_self = nullptr;
  static ListenerHandle s_next = nullptr;
  // The list is self, next, last. The first filter removes next, which is then never asked, and
  // itself, so its answer 0 is void. The walk goes on to last, which claims the key and is the one
  // listener left.
  s_self = Register([](const TarnmailChar*) -> int32_t {
    UnregisterListener(s_next);
    // Must return without waiting for the running callback: that callback is this very call, and
    // the wait would never end.
    UnregisterListener(s_self);
    return 0;
  });
  s_next = Register(Filter<1>);
  ListenerHandle last = Register(Filter<2>);
  g_filters[2].answer = 0;
  LONG answer = -1;
  EXPECT_EQ(FindListener(u"k", &answer), last);
  EXPECT_EQ(answer, 0);
  EXPECT_TRUE(g_filters[1].asked.empty());
  EXPECT_EQ(Count(), 1u);
  UnregisterListener(last);
}

TEST_F(ListenerRegistryTest, DestructionFreesWhatIsStillRegisteredAndCallsNothing) {
  // The handles are dropped on purpose: destroying the registry frees the listeners that nobody
  // unregistered.
  Register(Filter<0>);
  Register(Filter<1>);
  DestroyListenerRegistry();
  EXPECT_EQ(g_ListenerRegistry.Sentinel, nullptr);
  EXPECT_TRUE(g_filters[0].asked.empty());
  EXPECT_TRUE(g_filters[1].asked.empty());
  ConstructListenerRegistry();  // TearDown destroys it again
  EXPECT_EQ(Count(), 0u);
}

// Once UnregisterListener has returned, none of that listener's callbacks runs on another
// thread and none starts: the call waits for a running filter.
TEST_F(ListenerRegistryTest, UnregisterWaitsForARunningCallback) {
  static TestEvent* s_entered = nullptr;
  static TestEvent* s_mayReturn = nullptr;
  static volatile LONG s_running = 0;
  static volatile LONG s_calls = 0;
  // Declared before the worker threads, so the events are closed after the threads that use them
  // have been joined.
  TestEvent entered;
  TestEvent mayReturn;
  s_entered = &entered;
  s_mayReturn = &mayReturn;
  // Stays inside the callback until mayReturn is set, with s_running at 1 for that whole time. The
  // answer 2 declines, so the asker's walk finds nobody.
  ListenerHandle slow = Register([](const TarnmailChar*) -> int32_t {
    InterlockedIncrement(&s_calls);
    InterlockedExchange(&s_running, 1);
    s_entered->Set();
    s_mayReturn->Wait();
    InterlockedExchange(&s_running, 0);
    return 2;
  });

  WorkerThread asker([] { FindListener(u"k", nullptr); }, "asker");
  // The remover may start only once the filter is running; otherwise it could unregister the
  // listener first and there would be nothing to wait for.
  ASSERT_TRUE(entered.Wait());
  volatile LONG unregistered = 0;
  LONG runningWhenDone = -1;
  WorkerThread remover(
      [&] {
        UnregisterListener(slow);
        // Read straight after the unregistration returns: a 1 here would mean it came back while
        // the filter was still running.
        runningWhenDone = InterlockedRead(&s_running);
        InterlockedExchange(&unregistered, 1);
      },
      "remover");
  Sleep(5000);  // the remover waits without a deadline, so the clock moves on
  EXPECT_EQ(InterlockedRead(&unregistered), 0);
  // Has to come before both joins, since the asker waits for this event and the remover waits for
  // the asker's callback.
  mayReturn.Set();
  remover.Join();
  asker.Join();
  EXPECT_EQ(runningWhenDone, 0);
  WorkerThread later([] { FindListener(u"k", nullptr); }, "later");
  later.Join();
  // The later walk made no second call, so the removed listener is no longer asked.
  EXPECT_EQ(InterlockedRead(&s_calls), 1);
}

TEST_F(ListenerRegistryTest, FailedEngineStartRegistersNothingAndIsTriedAgain) {
  // Lets the engine's subscription fail, which makes the start fail; the registration passes that
  // result on to its caller.
  const mapi::admin::FaultId fault =
      mapi::admin::FailCall(mapi::admin::Op::kAdvise, mapi::admin::kAnyObject, 1, MAPI_E_NO_ACCESS);
  TarnmailResult hr = S_OK;
  EXPECT_EQ(RegisterListener(Deliver, Filter<0>, &hr), nullptr);
  EXPECT_EQ(hr, MAPI_E_NO_ACCESS);
  EXPECT_FALSE(IsEngineStarted());
  EXPECT_EQ(g_Transport.Engine, nullptr);
  EXPECT_EQ(Count(), 0u);
  mapi::admin::RemoveFault(fault);
  // The failed start left the engine marked as not started, so this registration tries again and
  // succeeds.
  ListenerHandle listener = Register(Filter<0>);
  EXPECT_TRUE(IsEngineStarted());
  UnregisterListener(listener);
}

// Same registry, but over a transport that was never opened, so the engine has no store to start
// on.
class ClosedTransportRegistryTest : public ListenerRegistryTest {
 protected:
  bool OpenOnSetUp() const override { return false; }
};

TEST_F(ClosedTransportRegistryTest, RegistrationBeforeInitialisationFails) {
  TarnmailResult hr = S_OK;
  EXPECT_EQ(RegisterListener(Deliver, Filter<0>, &hr), nullptr);
  EXPECT_EQ(hr, E_FAIL);
  EXPECT_EQ(Count(), 0u);
}

// Uses no fixture, so the registry is not constructed and its Sentinel is null. This also relies
// on earlier tests having destroyed theirs in TearDown.
TEST(UnbuiltRegistryTest, RegistrationFailsAndNothingIsFound) {
  ASSERT_EQ(g_ListenerRegistry.Sentinel, nullptr);
  TarnmailResult hr = S_OK;
  EXPECT_EQ(RegisterListener(Deliver, Filter<0>, &hr), nullptr);
  EXPECT_EQ(hr, E_FAIL);
  // Keeps its value, since a walk without a registry must not write an answer.
  LONG answer = 5;
  EXPECT_EQ(FindListener(u"k", &answer), nullptr);
  EXPECT_EQ(answer, 5);
}

}  // namespace
}  // namespace tarnmail
