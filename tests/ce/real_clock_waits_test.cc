// Mutexes, events and handles on the real clock, where a call that an object's state decides
// at once takes no kernel lock and only a real wait goes through it: the two kinds of call
// mixed on one object, handles closed under their users, owners that end holding a mutex.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"
#include "tests/ce/test_thread.h"

namespace {

constexpr DWORD kLongWait = 30000;  // a hand-off that takes longer than this is lost

// A thread of the platform that takes the mutex and then waits for `go` without releasing it.
DWORD HoldUntil(HANDLE mutex, HANDLE taken, HANDLE go) {
  const DWORD result = WaitForSingleObject(mutex, INFINITE);
  SetEvent(taken);
  WaitForSingleObject(go, INFINITE);
  return result;
}

TEST(RealClockMutexes, RecursiveAndReleasedOnlyByTheirOwner) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  auto tryTake = [&] {
    DWORD result = WaitForSingleObject(mutex, 0);
    if (result == WAIT_OBJECT_0) ReleaseMutex(mutex);
    return result;
  };
  auto release = [&] { return ReleaseMutex(mutex) ? DWORD{0} : GetLastError(); };
  ASSERT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
  ASSERT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_EQ(TestThread(tryTake, "other").Join(), WAIT_TIMEOUT);
  EXPECT_EQ(TestThread(release, "thief").Join(), ERROR_NOT_OWNER);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(TestThread(tryTake, "other").Join(), WAIT_TIMEOUT);  // still held once
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(TestThread(tryTake, "other").Join(), WAIT_OBJECT_0);
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(mutex));
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  CloseHandle(mutex);
}

// The owner took the mutex without the kernel lock; its end still abandons it, to the waiter
// that blocked meanwhile and, once that one ends holding it too, to the next taker.
TEST(RealClockMutexes, AWaiterGetsAnAbandonedMutexWhenItsOwnerEnds) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE taken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TestThread owner([&] { return HoldUntil(mutex, taken, go); }, "owner");
  ASSERT_EQ(WaitForSingleObject(taken, kLongWait), WAIT_OBJECT_0);
  TestThread waiter([&] { return WaitForSingleObject(mutex, kLongWait); }, "waiter");
  AwaitBlocked(waiter.id());
  SetEvent(go);
  EXPECT_EQ(owner.Join(), WAIT_OBJECT_0);
  EXPECT_EQ(waiter.Join(), WAIT_ABANDONED);
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_ABANDONED);
  EXPECT_TRUE(ReleaseMutex(mutex));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
  EXPECT_TRUE(ReleaseMutex(mutex));
  for (HANDLE h : {mutex, taken, go}) CloseHandle(h);
}

// Four threads take one mutex in turns, some of them twice over or by a zero time-out, so
// uncontended takes and real waits mix; the count they keep without atomics is exact (and
// ThreadSanitizer watches the same count).
TEST(RealClockMutexes, ExcludeEachOtherWhetherTakenQuicklyOrAfterAWait) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  std::uint64_t count = 0;
  std::atomic<int> failures{0};
  {
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(std::make_unique<TestThread>([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          DWORD result = WAIT_TIMEOUT;
          if ((round + t) % 3 == 0) result = WaitForSingleObject(mutex, 0);
          if (result == WAIT_TIMEOUT) result = WaitForSingleObject(mutex, kLongWait);
          if (result != WAIT_OBJECT_0) {
            ++failures;
            continue;
          }
          const bool twice = round % 4 == t;
          if (twice && WaitForSingleObject(mutex, 0) != WAIT_OBJECT_0) ++failures;
          ++count;
          if (twice && !ReleaseMutex(mutex)) ++failures;
          if (!ReleaseMutex(mutex)) ++failures;
        }
        return DWORD{0};
      }));
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count, std::uint64_t{kThreads} * kRounds);
  SetLastError(0);
  EXPECT_FALSE(ReleaseMutex(mutex));  // nobody holds it once all have let go
  EXPECT_EQ(GetLastError(), ERROR_NOT_OWNER);
  CloseHandle(mutex);
}

// The same for a critical section, entered once or twice over.
TEST(RealClockCriticalSections, ExcludeEachOtherWhetherEnteredQuicklyOrAfterAWait) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  CRITICAL_SECTION section;
  InitializeCriticalSection(&section);
  std::uint64_t count = 0;
  std::uint64_t nested = 0;
  {
    std::vector<std::unique_ptr<TestThread>> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.push_back(std::make_unique<TestThread>([&, t] {
        for (int round = 0; round < kRounds; ++round) {
          EnterCriticalSection(&section);
          const bool twice = round % 4 == t;
          if (twice) EnterCriticalSection(&section);
          ++count;
          if (twice) {
            LeaveCriticalSection(&section);
            ++nested;  // still inside once
          }
          LeaveCriticalSection(&section);
        }
        return DWORD{0};
      }));
    }
  }
  EXPECT_EQ(count, std::uint64_t{kThreads} * kRounds);
  EXPECT_EQ(nested, std::uint64_t{kThreads} * kRounds / 4);
  // Free again: another thread enters at once.
  TestThread([&] {
    EnterCriticalSection(&section);
    LeaveCriticalSection(&section);
    return DWORD{0};
  }).Join();
  DeleteCriticalSection(&section);
}

// Two threads pass the turn back and forth through two events many times over: a signal
// that comes as the other side is going to sleep is not lost.
class RealClockEvents : public testing::TestWithParam<BOOL> {};

TEST_P(RealClockEvents, NoSignalIsLostToAWaiterGoingToSleep) {
  constexpr int kRounds = 20000;
  const BOOL manual = GetParam();
  HANDLE ping = CreateEventW(nullptr, manual, FALSE, nullptr);
  HANDLE pong = CreateEventW(nullptr, manual, FALSE, nullptr);
  auto pass = [manual](HANDLE wait, HANDLE signal) {
    if (WaitForSingleObject(wait, kLongWait) != WAIT_OBJECT_0) return false;
    if (manual) ResetEvent(wait);
    return SetEvent(signal) != FALSE;
  };
  std::atomic<int> answered{0};
  TestThread other([&] {
    for (int round = 0; round < kRounds; ++round) {
      if (!pass(ping, pong)) break;
      ++answered;
    }
    return DWORD{0};
  });
  int rounds = 0;
  for (; rounds < kRounds; ++rounds) {
    SetEvent(ping);
    if (WaitForSingleObject(pong, kLongWait) != WAIT_OBJECT_0) break;
    if (manual) ResetEvent(pong);
  }
  other.Join();
  EXPECT_EQ(rounds, kRounds);
  EXPECT_EQ(answered.load(), kRounds);
  CloseHandle(ping);
  CloseHandle(pong);
}

INSTANTIATE_TEST_SUITE_P(AutoAndManualReset, RealClockEvents, testing::Values(FALSE, TRUE));

TEST(RealClockEvents, ASignalWithNobodyWaitingIsKeptForTheNextWaiter) {
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  EXPECT_TRUE(SetEvent(event));
  EXPECT_TRUE(SetEvent(event));  // signals do not add up
  auto wait = [&] { return WaitForSingleObject(event, 0); };
  EXPECT_EQ(TestThread(wait, "first").Join(), WAIT_OBJECT_0);
  EXPECT_EQ(TestThread(wait, "second").Join(), WAIT_TIMEOUT);
  CloseHandle(event);
}

// A handle that was closed names nothing, even once its place in the table names another
// object: the call fails with the invalid-handle error and the new object is left alone.
TEST(RealClockHandles, AClosedHandleNamesNothingOnceItsPlaceIsReused) {
  HANDLE old = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(old));
  std::vector<HANDLE> fresh;
  for (int i = 0; i < 4; ++i) fresh.push_back(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  HANDLE oldMutex = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_TRUE(CloseHandle(oldMutex));
  fresh.push_back(CreateMutexW(nullptr, FALSE, nullptr));
  int dummy = 0;
  for (HANDLE bad : {old, oldMutex, reinterpret_cast<HANDLE>(std::uintptr_t{0x1234}),
                     reinterpret_cast<HANDLE>(~std::uintptr_t{0}), static_cast<HANDLE>(&dummy)}) {
    SCOPED_TRACE(reinterpret_cast<std::uintptr_t>(bad));
    SetLastError(0);
    EXPECT_FALSE(SetEvent(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(ResetEvent(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_EQ(WaitForSingleObject(bad, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(ReleaseMutex(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    SetLastError(0);
    EXPECT_FALSE(CloseHandle(bad));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  for (HANDLE h : fresh) {
    EXPECT_EQ(WaitForSingleObject(h, 0), h == fresh.back() ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
  }
  EXPECT_TRUE(ReleaseMutex(fresh.back()));
  for (HANDLE h : fresh) EXPECT_TRUE(CloseHandle(h));
}

// Threads keep using an event while another closes its handle: each call either works or
// fails as on a closed handle, once one has failed so do all later ones, and every call made
// after the close has returned fails.
TEST(RealClockHandles, AHandleClosedWhileOthersUseItFailsCleanlyFromThenOn) {
  constexpr int kThreads = 4;
  constexpr int kCallsAfterClose = 200;
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE running = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<int> started{0};
  std::atomic<bool> closed{false};
  std::atomic<int> wrong{0};
  std::vector<std::unique_ptr<TestThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<TestThread>([&, t] {
      ++started;
      SetEvent(running);
      bool failed = false;
      for (int call = 0, after = 0; after < kCallsAfterClose; ++call) {
        const bool afterClose = closed.load();
        bool ok;
        switch ((call + t) % 3) {
          case 0:
            ok = SetEvent(event) != FALSE;
            break;
          case 1:
            ok = ResetEvent(event) != FALSE;
            break;
          default: {
            const DWORD result = WaitForSingleObject(event, 0);
            ok = result != WAIT_FAILED;
            if (ok && result != WAIT_OBJECT_0 && result != WAIT_TIMEOUT) ++wrong;
          }
        }
        if (ok && (failed || afterClose)) ++wrong;
        if (!ok && GetLastError() != ERROR_INVALID_HANDLE) ++wrong;
        failed = failed || !ok;
        if (afterClose) ++after;
      }
      return DWORD{0};
    }));
  }
  while (started.load() < kThreads) {
    if (WaitForSingleObject(running, kLongWait) != WAIT_OBJECT_0) {
      ADD_FAILURE() << "the threads did not start";
      break;
    }
  }
  EXPECT_TRUE(CloseHandle(event));
  closed = true;
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
  CloseHandle(running);
}

// A mutex whose handle is closed while one thread holds it and another waits on it lives on
// for them: the waiter gets it abandoned when the holder ends, and it is freed after both
// (the leak check of the address-sanitizer build sees it go).
TEST(RealClockHandles, AMutexClosedWhileHeldAndWaitedOnLivesOnForItsUsers) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE taken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TestThread owner([&] { return HoldUntil(mutex, taken, go); }, "owner");
  ASSERT_EQ(WaitForSingleObject(taken, kLongWait), WAIT_OBJECT_0);
  TestThread waiter(
      [&] {
        const DWORD result = WaitForSingleObject(mutex, kLongWait);
        SetLastError(0);
        // Its handle is gone, so it cannot let go; its end abandons it.
        const bool released = ReleaseMutex(mutex) != FALSE;
        return released || GetLastError() != ERROR_INVALID_HANDLE ? DWORD{1} : result;
      },
      "waiter");
  AwaitBlocked(waiter.id());
  EXPECT_TRUE(CloseHandle(mutex));
  EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_FAILED);
  SetEvent(go);
  EXPECT_EQ(owner.Join(), WAIT_OBJECT_0);
  EXPECT_EQ(waiter.Join(), WAIT_ABANDONED);
  CloseHandle(taken);
  CloseHandle(go);
}

// A mutex taken without the kernel lock shows its owner to the deadlock report.
TEST(RealClockMutexes, TheDeadlockReportNamesTheHolderOfAQuicklyTakenMutex) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE taken = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE never = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  TestThread holder(
      [&] {
        const DWORD result = HoldUntil(mutex, taken, never);
        ReleaseMutex(mutex);
        return result;
      },
      "holder");
  ASSERT_EQ(WaitForSingleObject(taken, kLongWait), WAIT_OBJECT_0);
  AwaitBlocked(holder.id());
  {
    ce::testing::VirtualClockScope clock;
    ce::testing::ExpectDeadlockScope expected;
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_FAILED);
    const std::string report = ce::testing::LastDeadlockReport();
    EXPECT_NE(report.find("held by \"holder\" (id"), std::string::npos) << report;
    EXPECT_NE(report.find(" 1 time(s)"), std::string::npos) << report;
    EXPECT_EQ(holder.Join(), WAIT_OBJECT_0);
  }
  for (HANDLE h : {mutex, taken, never}) CloseHandle(h);
}

}  // namespace
