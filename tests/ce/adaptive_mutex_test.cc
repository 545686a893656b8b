// The platform's hot locks: a spin that gives up while another thread holds the lock, and
// mutual exclusion under contention when the spin does take it.
#include "platform/ce/adaptive_mutex.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

TEST(AdaptiveMutex, TheSpinTakesAFreeLockAndGivesUpOnAHeldOne) {
  ce::AdaptiveMutex mutex;
  ASSERT_TRUE(mutex.SpinToLock());
  bool takenElsewhere = true;
  // Run to its end while this thread holds the lock: the spin is bounded.
  std::thread([&] { takenElsewhere = mutex.SpinToLock(); }).join();
  EXPECT_FALSE(takenElsewhere);
  mutex.unlock();
  std::thread([&] {
    takenElsewhere = mutex.SpinToLock();
    if (takenElsewhere) mutex.unlock();
  }).join();
  EXPECT_TRUE(takenElsewhere);
}

TEST(AdaptiveMutex, LockExcludesUnderContention) {
  ce::AdaptiveMutex mutex;
  long counter = 0;
  constexpr int kThreads = 4;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<ce::AdaptiveMutex> hold(mutex);
        const long seen = counter;
        counter = seen + 1;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

}  // namespace
