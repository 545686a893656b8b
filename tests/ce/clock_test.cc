/*
 * Runs the kernel waits under a VirtualClockScope, where time jumps to the next deadline once the
 * threads are blocked, and once on the real clock. Tests start helper threads, block them on
 * events, mutexes or sleeps, and measure elapsed milliseconds with Now() or GetTickCount(), so
 * virtual times can be compared exactly. When no blocked thread has a deadline left, the clock
 * reports a deadlock, which several tests provoke on purpose. Jitter and tick offset outlive the
 * call that sets them, so the tests that change them set them back to zero.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"
#include "tests/ce/test_thread.h"

namespace {

TEST(VirtualClock, LongWaitCostsNoWallTime) {
  ce::testing::VirtualClockScope clock;
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  auto wallStart = std::chrono::steady_clock::now();
  DWORD start = ce::testing::Now();
  EXPECT_EQ(WaitForSingleObject(never, 30000), WAIT_TIMEOUT);
  EXPECT_EQ(ce::testing::Now() - start, 30000u);
  // Five real seconds leave room for a slow machine, yet a wait that really slept its 30 seconds
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - wallStart, std::chrono::seconds(5));
  CloseHandle(never);
}

TEST(VirtualClock, TimedWaitEndsExactlyAtItsDeadline) {
  ce::testing::VirtualClockScope clock;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD start = ce::testing::Now();
  DWORD wokeAt = 0;
  TestThread waiter([&] {
    DWORD result = WaitForSingleObject(event, 250);
    wokeAt = ce::testing::Now();
    return result;
  });
  Sleep(249);  // one millisecond before the deadline it still waits
  // A zero time-out only polls the thread's handle: WAIT_TIMEOUT means the waiter has not ended at
  // 249.
  EXPECT_EQ(WaitForSingleObject(waiter.handle(), 0), WAIT_TIMEOUT);
  EXPECT_EQ(waiter.Join(), WAIT_TIMEOUT);
  EXPECT_EQ(wokeAt - start, 250u);
  CloseHandle(event);
}

TEST(VirtualClock, ThreadsWakeInDeadlineOrder) {
  ce::testing::VirtualClockScope clock;
  CRITICAL_SECTION guard;
  InitializeCriticalSection(&guard);
  std::vector<std::pair<std::string, DWORD>> woke;
  DWORD start = ce::testing::Now();
  auto sleeper = [&](const char* name, DWORD ms) {
    return [&, name, ms] {
      Sleep(ms);
      EnterCriticalSection(&guard);
      woke.emplace_back(name, ce::testing::Now() - start);
      LeaveCriticalSection(&guard);
      return DWORD{0};
    };
  };
  {
    // Started out of deadline order, so that waking in creation order would not pass. The block's
    // end joins all three threads before the section is deleted and the list is read.
    TestThread late(sleeper("late", 300), "late");
    TestThread early(sleeper("early", 100), "early");
    TestThread middle(sleeper("middle", 200), "middle");
  }
  DeleteCriticalSection(&guard);
  std::vector<std::pair<std::string, DWORD>> expected = {
      {"early", 100}, {"middle", 200}, {"late", 300}};
  EXPECT_EQ(woke, expected);
}

// The waiter's deadline (1000) lies before the main thread's (5000): if the clock jumped
// while the released waiter had not yet run, the waiter would see a time-out.
TEST(VirtualClock, SignalledWaiterIsNotOvertakenByAClockJump) {
  ce::testing::VirtualClockScope clock;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  DWORD start = ce::testing::Now();
  DWORD wokeAt = 0;
  TestThread waiter([&] {
    DWORD result = WaitForSingleObject(event, 1000);
    wokeAt = ce::testing::Now();
    return result;
  });
  Sleep(100);
  SetEvent(event);
  // Blocks the main thread until 5100 straight after the signal. The waiter must still read 100 on
  // the clock, not its own deadline of 1000 or the later 5100.
  Sleep(5000);
  EXPECT_EQ(waiter.Join(), WAIT_OBJECT_0);
  EXPECT_EQ(wokeAt - start, 100u);
  CloseHandle(event);
}

TEST(VirtualClock, DeadlockIsReportedWithEveryThreadNamed) {
  ce::testing::VirtualClockScope clock;
  // Reports from earlier tests would otherwise add to the count of one expected below.
  ce::testing::ClearDeadlockReports();
  ce::testing::ExpectDeadlockScope expected;
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ce::testing::SetObjectName(never, "never set");
  auto stuck = [&] {
    DWORD result = WaitForSingleObject(never, INFINITE);
    // The last error belongs to the thread that failed, so it is read here and carried out as the
    // exit code that Join returns.
    return result == WAIT_FAILED ? GetLastError() : result;
  };
  TestThread alpha(stuck, "alpha");
  TestThread beta(stuck, "beta");
  // The main thread joins the deadlock by waiting for alpha, which never ends by itself.
  EXPECT_EQ(WaitForSingleObject(alpha.handle(), INFINITE), WAIT_FAILED);
  EXPECT_EQ(alpha.Join(), ERROR_POSSIBLE_DEADLOCK);
  EXPECT_EQ(beta.Join(), ERROR_POSSIBLE_DEADLOCK);
  // Three threads were stuck, but together they make one deadlock and one report.
  EXPECT_EQ(ce::testing::DeadlockCount(), 1u);
  std::string report = ce::testing::LastDeadlockReport();
  EXPECT_NE(report.find("\"alpha\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"beta\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"test main\""), std::string::npos) << report;
  EXPECT_NE(report.find("event"), std::string::npos) << report;
  EXPECT_NE(report.find("never set"), std::string::npos) << report;
  CloseHandle(never);
}

TEST(VirtualClock, ReportNamesTheHolderOfAMutex) {
  ce::testing::VirtualClockScope clock;
  ce::testing::ExpectDeadlockScope expected;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TestThread holder(
      [&] {
        WaitForSingleObject(mutex, INFINITE);
        WaitForSingleObject(never, INFINITE);
        ReleaseMutex(mutex);
        return DWORD{0};
      },
      "holder");
  // Lets the holder take the mutex and block on the event first; otherwise the main thread could
  // get the mutex itself and no deadlock would arise.
  Sleep(10);
  EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_FAILED);
  std::string report = ce::testing::LastDeadlockReport();
  EXPECT_NE(report.find("mutex"), std::string::npos) << report;
  EXPECT_NE(report.find("held by \"holder\""), std::string::npos) << report;
  // The holder's endless wait has to fail too: only then does it reach its ReleaseMutex and end,
  // so that this join returns.
  holder.Join();
  CloseHandle(never);
  CloseHandle(mutex);
}

// Critical-section waits cannot fail, so such a deadlock can only be ended by stopping.
TEST(VirtualClockDeathTest, DeadlockOfCriticalSectionsStopsTheProcess) {
  // The threadsafe style runs the death test in a freshly started process instead of going on in a
  // bare fork, which matters because the statement starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto crossLocks = [] {
    ce::testing::VirtualClockScope clock;
    CRITICAL_SECTION a;
    CRITICAL_SECTION b;
    InitializeCriticalSection(&a);
    InitializeCriticalSection(&b);
    EnterCriticalSection(&a);
    TestThread other(
        [&] {
          EnterCriticalSection(&b);
          // The sleeps force the cycle: at 5 the main thread, holding a, asks for b; at 10 this
          // thread, holding b, asks for a.
          Sleep(10);
          EnterCriticalSection(&a);
          return DWORD{0};
        },
        "other");
    Sleep(5);
    EnterCriticalSection(&b);
  };
  EXPECT_DEATH(crossLocks(), "\"other\".*critical section.*none of these waits can fail");
}

TEST(VirtualClock, JitterIsSeededAndBounded) {
  ce::testing::VirtualClockScope clock;
  auto delays = [] {
    std::vector<DWORD> result;
    for (int i = 0; i < 5; ++i) {
      DWORD start = ce::testing::Now();
      Sleep(100);
      result.push_back(ce::testing::Now() - start);
    }
    return result;
  };
  ce::testing::SetWaitJitter(7, 50);
  std::vector<DWORD> first = delays();
  // Setting the same seed again restarts the sequence, so the second run must repeat the five
  // delays of the first.
  ce::testing::SetWaitJitter(7, 50);
  EXPECT_EQ(delays(), first);
  for (DWORD d : first) {
    EXPECT_GE(d, 100u);
    // Jitter only lengthens a wait, here by at most 50 ms on top of the 100 asked for.
    EXPECT_LE(d, 150u);
  }
  ce::testing::SetWaitJitter(0, 0);
}

TEST(VirtualClock, TickCountWrapsAroundWithItsOffset) {
  ce::testing::VirtualClockScope clock;
  // With the count at T, the offset is 2^32 - T - 16, so the next reading is 2^32 - 16, or
  // 0xFFFFFFF0.
  ce::testing::SetTickCountOffset(0u - GetTickCount() - 16);  // 16 ms before the wrap
  DWORD before = GetTickCount();
  EXPECT_EQ(before, 0xFFFFFFF0u);
  Sleep(32);
  EXPECT_EQ(GetTickCount(), 16u);
  // Unsigned subtraction survives the wrap: 16 - 0xFFFFFFF0 is 32 modulo 2^32.
  EXPECT_EQ(GetTickCount() - before, 32u);
  ce::testing::SetTickCountOffset(0);
}

TEST(RealClock, TimedWaitTimesOutAndTimeGoesOnAcrossModes) {
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD before = GetTickCount();
  EXPECT_EQ(WaitForSingleObject(never, 20), WAIT_TIMEOUT);
  DWORD afterReal = GetTickCount();
  // Only a lower bound, since a real wait may end late on a busy machine.
  EXPECT_GE(afterReal - before, 20u);
  {
    ce::testing::VirtualClockScope clock;
    EXPECT_GE(GetTickCount() - afterReal, 0u);
    Sleep(1000);
  }
  // The virtual second stays in the count after the scope has ended: the real clock goes on from
  // there and does not fall back.
  EXPECT_GE(GetTickCount() - afterReal, 1000u);
  CloseHandle(never);
}

}  // namespace
