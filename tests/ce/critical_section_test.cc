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
