#include <gtest/gtest.h>

#include <atomic>

#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"
#include "tests/ce/test_thread.h"

namespace {

TEST(CriticalSections, RecursiveForTheirOwner) {
  ce::testing::VirtualClockScope clock;
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  EnterCriticalSection(&cs);
  std::atomic<bool> entered{false};
  TestThread other([&] {
    EnterCriticalSection(&cs);
    entered = true;
    LeaveCriticalSection(&cs);
    return DWORD{0};
  });
  Sleep(10);
  EXPECT_FALSE(entered);
  LeaveCriticalSection(&cs);
  Sleep(10);
  EXPECT_FALSE(entered) << "one Leave of two released the section";
  LeaveCriticalSection(&cs);
  other.Join();
  EXPECT_TRUE(entered);
  DeleteCriticalSection(&cs);
}

// On the real clock a Leave wakes the first waiter without handing the section over: a thread
// already running enters meanwhile, and the woken waiter enters when it is free again.
TEST(CriticalSections, OnTheRealClockALeftSectionGoesToWhoeverEntersFirst) {
  // Rounds until one shows it: on a busy machine the woken waiter may be scheduled first in
  // many rounds in a row, but with the old hand-over it won every round.
  constexpr int kRounds = 500;
  int reentered = 0;
  for (int round = 0; round < kRounds && reentered == 0; ++round) {
    CRITICAL_SECTION cs;
    InitializeCriticalSection(&cs);
    EnterCriticalSection(&cs);
    std::atomic<bool> entered{false};
    TestThread waiter([&] {
      EnterCriticalSection(&cs);
      entered = true;
      LeaveCriticalSection(&cs);
      return DWORD{0};
    });
    AwaitBlocked(waiter.id());
    LeaveCriticalSection(&cs);
    EnterCriticalSection(&cs);  // never blocks for long: the section is free or soon free again
    if (!entered) ++reentered;
    LeaveCriticalSection(&cs);
    waiter.Join();
    EXPECT_TRUE(entered);
    DeleteCriticalSection(&cs);
  }
  EXPECT_GT(reentered, 0) << "every Leave handed the section to its sleeping waiter";
}

// A section deleted right after a Leave that woke its waiter stays until that waiter has
// looked at it again; it goes with the next deletion.
TEST(CriticalSections, OnTheRealClockADeletionSparesAWokenWaiter) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  TestThread waiter([&] {
    EnterCriticalSection(&cs);
    LeaveCriticalSection(&cs);
    return DWORD{0};
  });
  AwaitBlocked(waiter.id());
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
  waiter.Join();
  DeleteCriticalSection(&cs);
  EXPECT_EQ(cs.impl, nullptr);
}

// A stray Leave from a thread that does not hold the section changes nothing.
TEST(CriticalSections, LeaveByAnotherThreadIsIgnored) {
  ce::testing::VirtualClockScope clock;
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  TestThread([&] {
    LeaveCriticalSection(&cs);
    return DWORD{0};
  }).Join();
  std::atomic<bool> entered{false};
  TestThread other([&] {
    EnterCriticalSection(&cs);
    entered = true;
    LeaveCriticalSection(&cs);
    return DWORD{0};
  });
  Sleep(10);
  EXPECT_FALSE(entered);
  LeaveCriticalSection(&cs);
  other.Join();
  DeleteCriticalSection(&cs);
}

}  // namespace
