#include "store/store_write_lock.h"

#include <gtest/gtest.h>

#include <memory>

#include "frame/transport_state.h"
#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"
#include "store/lock_guard.h"

namespace tarnmail {
namespace {

struct Try {
  HANDLE mutex = nullptr;
  DWORD result = WAIT_FAILED;
};

DWORD TryMutex(void* parameter) {
  auto* attempt = static_cast<Try*>(parameter);
  attempt->result = WaitForSingleObject(attempt->mutex, 0);
  if (attempt->result == WAIT_OBJECT_0) ReleaseMutex(attempt->mutex);
  return 0;
}

// Whether another thread could take the mutex just now.
bool FreeForOthers(HANDLE mutex) {
  Try attempt{mutex};
  HANDLE thread = CreateThread(nullptr, 0, TryMutex, &attempt, 0, nullptr);
  EXPECT_NE(thread, nullptr);
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return attempt.result == WAIT_OBJECT_0;
}

// How many times this thread holds the mutex in the kernel.
int KernelDepth(HANDLE mutex) {
  int n = 0;
  while (ReleaseMutex(mutex)) ++n;
  for (int i = 0; i < n; ++i) WaitForSingleObject(mutex, 0);
  return n;
}

class StoreWriteLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = g_Transport.StoreWriteMutex;
    mutex_ = CreateMutexW(nullptr, FALSE, nullptr);
    ASSERT_NE(mutex_, nullptr);
    g_Transport.StoreWriteMutex = mutex_;
  }
  void TearDown() override {
    g_Transport.StoreWriteMutex = saved_;
    CloseHandle(mutex_);
  }

  ce::testing::VirtualClockScope clock_;
  HANDLE saved_ = nullptr;
  HANDLE mutex_ = nullptr;
};

TEST_F(StoreWriteLockTest, AHoldInsideAnotherCostsNoKernelTakeAndTheLastOneLetsGo) {
  auto outer = std::make_unique<StoreWriteLock>();
  {
    StoreWriteLock inner;
    EXPECT_EQ(KernelDepth(mutex_), 1);
    EXPECT_EQ(StoreWriteLock::HeldOnThisThread(), 2);
    EXPECT_FALSE(FreeForOthers(mutex_));
    // The outer hold ends first: the inner one still holds the mutex.
    outer->Release();
    EXPECT_EQ(StoreWriteLock::HeldOnThisThread(), 1);
    EXPECT_EQ(KernelDepth(mutex_), 1);
    EXPECT_FALSE(FreeForOthers(mutex_));
  }
  EXPECT_EQ(KernelDepth(mutex_), 0);
  EXPECT_EQ(StoreWriteLock::HeldOnThisThread(), 0);
  EXPECT_TRUE(FreeForOthers(mutex_));
  outer.reset();  // released already: lets nothing go twice
  EXPECT_EQ(StoreWriteLock::HeldOnThisThread(), 0);
}

// A thread holding the mutex through a plain LockGuard is not counted: the hold inside it
// takes the mutex once more, and the LockGuard's hold outlasts it.
TEST_F(StoreWriteLockTest, AHoldInsideAPlainLockGuardTakesTheMutexItself) {
  LockGuard plain(mutex_, LockGuard::kMutex);
  {
    StoreWriteLock counted;
    EXPECT_EQ(KernelDepth(mutex_), 2);
  }
  EXPECT_EQ(KernelDepth(mutex_), 1);
  plain.Release();
  EXPECT_TRUE(FreeForOthers(mutex_));
}

TEST_F(StoreWriteLockTest, AReplacedMutexIsTakenOnItsOwnAndLetGoByItsHold) {
  StoreWriteLock first;
  HANDLE other = CreateMutexW(nullptr, FALSE, nullptr);
  ASSERT_NE(other, nullptr);
  g_Transport.StoreWriteMutex = other;
  {
    StoreWriteLock second;
    EXPECT_EQ(KernelDepth(other), 1);
    EXPECT_EQ(StoreWriteLock::HeldOnThisThread(), 1);  // only the first mutex's hold counts
  }
  EXPECT_TRUE(FreeForOthers(other));
  EXPECT_FALSE(FreeForOthers(mutex_));
  g_Transport.StoreWriteMutex = mutex_;
  CloseHandle(other);
}

TEST_F(StoreWriteLockTest, WithoutAMutexNothingIsHeld) {
  g_Transport.StoreWriteMutex = nullptr;
  StoreWriteLock none;
  EXPECT_EQ(StoreWriteLock::HeldOnThisThread(), 0);
  g_Transport.StoreWriteMutex = mutex_;
  StoreWriteLock held;
  EXPECT_EQ(StoreWriteLock::HeldOnThisThread(), 1);
}

}  // namespace
}  // namespace tarnmail
