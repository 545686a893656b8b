/*
 * Checks from a second thread whether a LockGuard really holds the lock it was given, because a
 * critical section and a mutex both let their owner in again and the test's own thread could not
 * tell. A Probe carries the locks to the worker and its findings back. For the section the worker
 * blocks and reports once it is in; for the mutex it tries without waiting. Time runs on the
 * virtual clock, so the sleep that gives the worker its chance costs no real time.
 */
#include "store/lock_guard.h"

#include <gtest/gtest.h>

#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"

namespace tarnmail {
namespace {

// entered is read while the worker may still be running, so it goes through the interlocked calls.
// waitResult is a plain field, read after the worker has been joined.
struct Probe {
  CRITICAL_SECTION* section = nullptr;
  HANDLE mutex = nullptr;
  volatile LONG entered = 0;
  DWORD waitResult = WAIT_FAILED;
};

// Enters the section (blocking) and records that it got in.
DWORD EnterSection(void* parameter) {
  auto* probe = static_cast<Probe*>(parameter);
  EnterCriticalSection(probe->section);
  InterlockedExchange(&probe->entered, 1);
  LeaveCriticalSection(probe->section);
  return 0;
}

// Tries the mutex without waiting.
DWORD TryMutex(void* parameter) {
  auto* probe = static_cast<Probe*>(parameter);
  probe->waitResult = WaitForSingleObject(probe->mutex, 0);
  // Only a thread that got the mutex may release it, and leaving without the release would abandon
  // it for the next waiter.
  if (probe->waitResult == WAIT_OBJECT_0) ReleaseMutex(probe->mutex);
  return 0;
}

// Waits without limit, so a body that blocks on a lock held by the caller would never come back.
// EnterSection is run through here only where the section is expected to be free.
DWORD RunAndJoin(LPTHREAD_START_ROUTINE body, Probe* probe) {
  HANDLE thread = CreateThread(nullptr, 0, body, probe, 0, nullptr);
  EXPECT_NE(thread, nullptr);
  const DWORD result = WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return result;
}

class LockGuardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitializeCriticalSection(&section_);
    mutex_ = CreateMutexW(nullptr, FALSE, nullptr);
    probe_.section = &section_;
    probe_.mutex = mutex_;
  }
  void TearDown() override {
    CloseHandle(mutex_);
    DeleteCriticalSection(&section_);
  }

  ce::testing::VirtualClockScope clock_;
  CRITICAL_SECTION section_{};
  HANDLE mutex_ = nullptr;
  Probe probe_;
};

TEST_F(LockGuardTest, CriticalSectionKindHoldsTheSectionForItsScope) {
  HANDLE thread = nullptr;
  {
    LockGuard guard(&section_);
    EXPECT_EQ(guard.kind(), LockGuard::kCriticalSection);
    thread = CreateThread(nullptr, 0, EnterSection, &probe_, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    Sleep(1000);  // virtual: passes once the other thread is blocked on the section
    EXPECT_EQ(InterlockedRead(&probe_.entered), 0);
    LockGuard nested(&section_, LockGuard::kCriticalSection);  // recursive for its owner
  }
  // The join has to stand outside the scope above: the worker cannot finish until both guards have
  // left the section.
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(thread);
  EXPECT_EQ(InterlockedRead(&probe_.entered), 1);
}

TEST_F(LockGuardTest, MutexKindHoldsTheMutexForItsScope) {
  {
    LockGuard guard(mutex_, LockGuard::kMutex);
    // Each guard adds one level of ownership, so the probe after the scope succeeds only if both
    // have released theirs.
    LockGuard nested(mutex_, LockGuard::kMutex);
    RunAndJoin(TryMutex, &probe_);
    EXPECT_EQ(probe_.waitResult, WAIT_TIMEOUT);
  }
  RunAndJoin(TryMutex, &probe_);
  EXPECT_EQ(probe_.waitResult, WAIT_OBJECT_0);
}

TEST_F(LockGuardTest, OtherKindsAndNullLocksHoldNothing) {
  // None of these values names a lock kind. The guard reports the value as given but takes
  // nothing, so the other thread gets the mutex at once.
  const BYTE kinds[] = {0, 3, 255};
  for (BYTE kind : kinds) {
    LockGuard guard(mutex_, kind);
    EXPECT_EQ(guard.kind(), kind);
    RunAndJoin(TryMutex, &probe_);
    EXPECT_EQ(probe_.waitResult, WAIT_OBJECT_0) << int{kind};
  }
  {
    LockGuard onSection(&section_, 7);
    probe_.entered = 0;
    RunAndJoin(EnterSection, &probe_);
    EXPECT_EQ(InterlockedRead(&probe_.entered), 1);
  }
  // A null lock turns the kind into 0, even where a valid kind was asked for.
  LockGuard nullSection(static_cast<CRITICAL_SECTION*>(nullptr));
  LockGuard nullMutex(nullptr, LockGuard::kMutex);
  EXPECT_EQ(nullSection.kind(), 0);
  EXPECT_EQ(nullMutex.kind(), 0);
}

}  // namespace
}  // namespace tarnmail
