#include <gtest/gtest.h>

#include <atomic>

#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"
#include "tests/ce/test_thread.h"

namespace {

struct EventCase {
  BOOL manualReset;
  BOOL initialState;
  DWORD firstWait;
  DWORD secondWait;
};

class EventReset : public testing::TestWithParam<EventCase> {};

TEST_P(EventReset, SignalIsKeptOrConsumed) {
  const EventCase& c = GetParam();
  HANDLE event = CreateEventW(nullptr, c.manualReset, c.initialState, nullptr);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(WaitForSingleObject(event, 0), c.firstWait);
  EXPECT_EQ(WaitForSingleObject(event, 0), c.secondWait);
  EXPECT_TRUE(SetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(event, 0), c.manualReset ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
  EXPECT_TRUE(ResetEvent(event));
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(CloseHandle(event));
}

INSTANTIATE_TEST_SUITE_P(Events, EventReset,
                         testing::Values(EventCase{TRUE, TRUE, WAIT_OBJECT_0, WAIT_OBJECT_0},
                                         EventCase{FALSE, TRUE, WAIT_OBJECT_0, WAIT_TIMEOUT},
                                         EventCase{TRUE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT},
                                         EventCase{FALSE, FALSE, WAIT_TIMEOUT, WAIT_TIMEOUT}));

// Two waiters: an auto-reset signal releases one of them, a manual-reset one releases both.
TEST(Events, SetEventReleasesOneWaiterOrAll) {
  for (BOOL manual : {FALSE, TRUE}) {
    ce::testing::VirtualClockScope clock;
    HANDLE event = CreateEventW(nullptr, manual, FALSE, nullptr);
    std::atomic<int> woken{0};
    auto waiter = [&] {
      if (WaitForSingleObject(event, 1000) == WAIT_OBJECT_0) ++woken;
      return DWORD{0};
    };
    {
      TestThread a(waiter, "a");
      TestThread b(waiter, "b");
      Sleep(10);
      SetEvent(event);
    }
    EXPECT_EQ(woken.load(), manual ? 2 : 1) << "manual reset " << manual;
    CloseHandle(event);
  }
}

TEST(Mutexes, RecursiveForTheirOwnerAndNotInitiallyOwned) {
  ce::testing::VirtualClockScope clock;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(mutex, nullptr);
  auto tryTake = [&] {
    DWORD result = WaitForSingleObject(mutex, 0);
    if (result == WAIT_OBJECT_0) ReleaseMutex(mutex);
    return result;
  };
  EXPECT_EQ(TestThread(tryTake, "other").Join(), WAIT_OBJECT_0);  // nobody owns it yet

  EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(TestThread(tryTake, "other").Join(), WAIT_TIMEOUT);
  TestThread thief(
      [&] {
        BOOL released = ReleaseMutex(mutex);
        return released ? DWORD{0} : GetLastError();
      },
      "thief");
  EXPECT_EQ(thief.Join(), ERROR_NOT_OWNER);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(TestThread(tryTake, "other").Join(), WAIT_TIMEOUT);  // still held once
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(TestThread(tryTake, "other").Join(), WAIT_OBJECT_0);
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  CloseHandle(mutex);
}

TEST(Mutexes, WaiterGetsTheMutexWhenReleased) {
  ce::testing::VirtualClockScope clock;
  HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
  DWORD start = ce::testing::Now();
  DWORD gotItAt = 0;
  TestThread waiter([&] {
    DWORD result = WaitForSingleObject(mutex, INFINITE);
    gotItAt = ce::testing::Now();
    ReleaseMutex(mutex);
    return result;
  });
  Sleep(40);
  ReleaseMutex(mutex);
  EXPECT_EQ(waiter.Join(), WAIT_OBJECT_0);
  EXPECT_EQ(gotItAt - start, 40u);
  CloseHandle(mutex);
}

// On the real clock a release wakes the first waiter without handing the mutex over: a thread
// already running takes it meanwhile, instead of waiting for the woken one to be scheduled
// (a convoy behind every wake-up). The woken waiter takes it when it is free again.
TEST(Mutexes, OnTheRealClockAReleasedMutexGoesToWhoeverTakesItFirst) {
  // Rounds until one shows it: on a busy machine the woken waiter may be scheduled first in
  // many rounds in a row, but with the old hand-over it won every round.
  constexpr int kRounds = 500;
  int retaken = 0;
  for (int round = 0; round < kRounds && retaken == 0; ++round) {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, nullptr);
    TestThread waiter([&] {
      const DWORD result = WaitForSingleObject(mutex, INFINITE);
      ReleaseMutex(mutex);
      return result;
    });
    AwaitBlocked(waiter.id());
    ReleaseMutex(mutex);
    if (WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0) {
      ++retaken;
      ReleaseMutex(mutex);
    }
    EXPECT_EQ(waiter.Join(), WAIT_OBJECT_0);
    CloseHandle(mutex);
  }
  EXPECT_GT(retaken, 0) << "every release handed the mutex to its sleeping waiter";
}

TEST(Mutexes, OwnerEndingAbandonsIt) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  TestThread([&] { return WaitForSingleObject(mutex, INFINITE); }, "quitter").Join();
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

TEST(Handles, BadHandlesFailCleanly) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_TRUE(CloseHandle(event));
  EXPECT_FALSE(CloseHandle(event));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(nullptr));
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, u"named"), nullptr);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, u"named"), nullptr);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  EXPECT_FALSE(SetEvent(mutex));  // not an event
  EXPECT_EQ(ResumeThread(mutex), 0xFFFFFFFFu);
  CloseHandle(mutex);
}

// The nth creation of an event, mutex or thread fails and says why; the ones around it work.
TEST(Handles, KernelObjectFaultsFailTheNthCreation) {
  ce::testing::FailKernelObjectAt(2);
  HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  SetLastError(0);
  EXPECT_EQ(CreateMutexW(nullptr, FALSE, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  HANDLE third = CreateMutexW(nullptr, FALSE, nullptr);
  ce::testing::FailKernelObjectAt(1);
  EXPECT_EQ(CreateThread(
                nullptr, 0, [](void*) -> DWORD { return 0; }, nullptr, 0, nullptr),
            nullptr);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(ce::testing::KernelObjectCount(), 1u);
  ce::testing::ClearKernelObjectFaults();
  EXPECT_NE(first, nullptr);
  EXPECT_NE(third, nullptr);
  CloseHandle(first);
  CloseHandle(third);
}

}  // namespace
