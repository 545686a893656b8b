// Handles used by several threads while one of them closes it: a use never outlives its
// object, a closed handle fails from then on, and the slot is freed for the next handle by
// whoever leaves last, the close itself or the last call still using it.
#include "platform/ce/handle_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"
#include "tests/ce/test_thread.h"

namespace {

using ce::internal::HandleSlotCount;
using ce::internal::HandleUse;
using ce::internal::HazardRecordCount;

constexpr DWORD kLongWait = 30000;

// The place in the table a handle names (its generation left out).
std::uint32_t SlotOf(HANDLE handle) {
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle));
}

HANDLE NewEvent(BOOL manualReset = FALSE) {
  return CreateEventW(nullptr, manualReset, FALSE, nullptr);
}

// A thread waits without a time-out on a thread's handle that is closed under it: the wait
// goes on, the slot stays taken until the waited-on thread ends and releases the waiter, and
// the next handle made after that takes the slot (the free list hands out the last freed).
TEST(HandleTable, AHandleClosedUnderAnInfiniteWaitIsFreedByTheWaiterOnceReleased) {
  HANDLE go = NewEvent(TRUE);
  // Its own handle is closed by the test: the destructor's wait and close on it just fail.
  TestThread sleeper([&] { return WaitForSingleObject(go, kLongWait); }, "sleeper");
  HANDLE sleeping = sleeper.handle();
  const std::uint32_t slot = SlotOf(sleeping);
  TestThread waiter([&] { return WaitForSingleObject(sleeping, INFINITE); }, "waiter");
  AwaitBlocked(waiter.id());
  AwaitBlocked(sleeper.id());

  ASSERT_TRUE(CloseHandle(sleeping));
  SetLastError(0);
  EXPECT_EQ(WaitForSingleObject(sleeping, 0), WAIT_FAILED);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  HANDLE meanwhile = NewEvent();
  EXPECT_NE(SlotOf(meanwhile), slot);  // still in use by the waiter
  ASSERT_TRUE(CloseHandle(meanwhile));

  SetEvent(go);
  EXPECT_EQ(waiter.Join(), WAIT_OBJECT_0);
  HANDLE next = NewEvent();
  EXPECT_EQ(SlotOf(next), slot);
  EXPECT_EQ(WaitForSingleObject(next, 0), WAIT_TIMEOUT);  // a new event, not the old thread
  CloseHandle(next);
  CloseHandle(go);
}

// Create and close over and over while one thread waits all along on a handle of its own and
// another keeps calling on whichever event is current: a slot closed under that caller's use
// is freed by it when it leaves, and taken again, so the table grows by no more than the one
// slot such a use may hold at a time.
TEST(HandleTable, ClosedSlotsAreReusedWhileOtherThreadsWaitAndCall) {
  HANDLE release = NewEvent();
  TestThread waiter([&] { return WaitForSingleObject(release, INFINITE); }, "waiter");
  AwaitBlocked(waiter.id());
  std::atomic<HANDLE> current{nullptr};
  std::atomic<bool> stop{false};
  TestThread caller(
      [&] {
        for (long call = 0; !stop.load(); ++call) {
          HANDLE event = current.load();
          if (!event) continue;
          // Either works or fails as on a closed handle.
          const bool ok = call % 2 == 0 ? SetEvent(event) != FALSE
                                        : WaitForSingleObject(event, 0) != WAIT_FAILED;
          if (!ok && GetLastError() != ERROR_INVALID_HANDLE) return DWORD{1};
        }
        return DWORD{0};
      },
      "caller");
  HANDLE first = NewEvent();
  ASSERT_TRUE(CloseHandle(first));
  const std::size_t slots = HandleSlotCount();
  for (int cycle = 0; cycle < 100000; ++cycle) {
    HANDLE event = NewEvent();
    current = event;
    SetEvent(event);
    const DWORD result = WaitForSingleObject(event, 0);
    if ((result != WAIT_OBJECT_0 && result != WAIT_TIMEOUT) || !CloseHandle(event)) {
      ADD_FAILURE() << "cycle " << cycle;
      break;
    }
  }
  stop = true;
  EXPECT_EQ(caller.Join(), 0u);
  EXPECT_LE(HandleSlotCount(), slots + 1);
  SetEvent(release);
  EXPECT_EQ(waiter.Join(), WAIT_OBJECT_0);
  CloseHandle(release);
}

// Each round a new event is closed while four threads keep calling on it (each has made one
// call that worked): every call either works or fails as on a closed handle, none works after
// one has failed, and once every thread has seen the failure the slot is free again, so every
// round's event takes the same one.
TEST(HandleTable, ACloseRacingCallsOnSeveralThreadsFreesTheSlotForTheNextRound) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::vector<HANDLE> start, running, done;
  for (int t = 0; t < kThreads; ++t) {
    start.push_back(NewEvent());
    running.push_back(NewEvent());
    done.push_back(NewEvent());
  }
  std::atomic<HANDLE> current{nullptr};
  std::atomic<int> wrong{0};
  std::vector<std::unique_ptr<TestThread>> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.push_back(std::make_unique<TestThread>([&, t] {
      for (;;) {
        if (WaitForSingleObject(start[t], kLongWait) != WAIT_OBJECT_0) return DWORD{1};
        HANDLE event = current.load();
        if (!event) return DWORD{0};
        for (int call = 0;; ++call) {
          const bool ok = call % 2 == 0 ? SetEvent(event) != FALSE
                                        : WaitForSingleObject(event, 0) != WAIT_FAILED;
          if (ok) {
            if (call == 0) SetEvent(running[t]);
            continue;
          }
          if (call == 0) ++wrong;  // closed before it started
          if (GetLastError() != ERROR_INVALID_HANDLE) ++wrong;
          // Once failed, always failed.
          if (SetEvent(event) || WaitForSingleObject(event, 0) != WAIT_FAILED) ++wrong;
          break;
        }
        SetEvent(done[t]);
      }
    }));
  }
  std::uint32_t slot = 0;
  for (int round = 0; round < kRounds; ++round) {
    HANDLE event = NewEvent();
    if (round == 0) slot = SlotOf(event);
    if (SlotOf(event) != slot) {
      ADD_FAILURE() << "round " << round << " took another slot";
      break;
    }
    current = event;
    for (HANDLE h : start) SetEvent(h);
    for (HANDLE h : running) ASSERT_EQ(WaitForSingleObject(h, kLongWait), WAIT_OBJECT_0);
    for (int call = 0; call < round % 50; ++call) SetEvent(event);
    ASSERT_TRUE(CloseHandle(event));
    for (HANDLE h : done) ASSERT_EQ(WaitForSingleObject(h, kLongWait), WAIT_OBJECT_0);
  }
  current = nullptr;
  for (HANDLE h : start) SetEvent(h);
  for (auto& thread : threads) EXPECT_EQ(thread->Join(), 0u);
  threads.clear();
  EXPECT_EQ(wrong.load(), 0);
  for (const auto* list : {&start, &running, &done}) {
    for (HANDLE h : *list) CloseHandle(h);
  }
}

// A second use of a handle on a thread whose hazard is taken is counted in the slot: a close
// under both uses leaves the slot taken until the last of them has left.
TEST(HandleTable, NestedUsesOnOneThreadKeepAClosedSlotUntilBothLeave) {
  HANDLE event = NewEvent();
  const std::uint32_t slot = SlotOf(event);
  {
    HandleUse outer(event);
    {
      HandleUse inner(event);
      ASSERT_NE(outer.get(), nullptr);
      ASSERT_EQ(inner.get(), outer.get());
      ASSERT_TRUE(CloseHandle(event));
      EXPECT_EQ(HandleUse(event).get(), nullptr);
    }
    HANDLE meanwhile = NewEvent();
    EXPECT_NE(SlotOf(meanwhile), slot);
    CloseHandle(meanwhile);
  }
  HANDLE next = NewEvent();
  EXPECT_EQ(SlotOf(next), slot);
  CloseHandle(next);
}

// Threads that end give their hazard records back for the threads after them.
TEST(HandleTable, EndedThreadsGiveTheirHazardRecordsBack) {
  HANDLE event = NewEvent(TRUE);
  auto use = [&] { return SetEvent(event) ? DWORD{0} : DWORD{1}; };
  EXPECT_EQ(TestThread(use).Join(), 0u);
  const std::size_t records = HazardRecordCount();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(TestThread(use).Join(), 0u);
  EXPECT_EQ(HazardRecordCount(), records);
  CloseHandle(event);
}

}  // namespace
