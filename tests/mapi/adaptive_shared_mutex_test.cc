// The store model's reader/writer lock: readers side by side, a writer alone, and a writer
// that waits keeps readers that come after it out, so that a stream of readers cannot starve
// it.
#include "platform/mapi/adaptive_shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using mapi::detail::AdaptiveSharedMutex;

// Whether another thread may take the lock shared, or alone, right now.
bool OtherThreadTakesShared(AdaptiveSharedMutex& mutex) {
  bool taken = false;
  std::thread([&] {
    taken = mutex.try_lock_shared();
    if (taken) mutex.unlock_shared();
  }).join();
  return taken;
}

bool OtherThreadTakesAlone(AdaptiveSharedMutex& mutex) {
  bool taken = false;
  std::thread([&] {
    taken = mutex.try_lock();
    if (taken) mutex.unlock();
  }).join();
  return taken;
}

TEST(AdaptiveSharedMutex, ReadersShareItAndAWriterHoldsItAlone) {
  AdaptiveSharedMutex mutex;
  mutex.lock_shared();
  EXPECT_TRUE(OtherThreadTakesShared(mutex));
  EXPECT_FALSE(OtherThreadTakesAlone(mutex));
  mutex.unlock_shared();

  mutex.lock();
  EXPECT_FALSE(OtherThreadTakesShared(mutex));
  EXPECT_FALSE(OtherThreadTakesAlone(mutex));
  mutex.unlock();
  EXPECT_TRUE(OtherThreadTakesAlone(mutex));
  EXPECT_TRUE(OtherThreadTakesShared(mutex));
}

TEST(AdaptiveSharedMutex, AWaitingWriterKeepsNewReadersOut) {
  AdaptiveSharedMutex mutex;
  mutex.lock_shared();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    mutex.lock();  // spins, then queues behind this test's read
    written = true;
    mutex.unlock();
  });
  // Readers get in until the writer has given up its spin and queued; from then on none does.
  // With readers first, every try here would succeed and the loop end at its bound.
  bool readerRefused = false;
  for (long tries = 0; tries < 50'000'000 && !readerRefused; ++tries) {
    if (mutex.try_lock_shared()) {
      mutex.unlock_shared();
      std::this_thread::yield();
    } else {
      readerRefused = true;
    }
  }
  EXPECT_TRUE(readerRefused);
  EXPECT_FALSE(written.load());  // the first read still holds it
  mutex.unlock_shared();
  writer.join();
  EXPECT_TRUE(written.load());
}

TEST(AdaptiveSharedMutex, ReadersNeverSeeAWriterHalfway) {
  AdaptiveSharedMutex mutex;
  long first = 0;
  long second = 0;
  std::atomic<long> torn{0};
  std::atomic<long> reads{0};
  constexpr int kWriters = 2;
  constexpr int kReaders = 3;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::lock_guard<AdaptiveSharedMutex> hold(mutex);
        first = first + 1;
        second = second + 1;
      }
    });
  }
  for (int t = 0; t < kReaders; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::shared_lock<AdaptiveSharedMutex> hold(mutex);
        if (first != second) ++torn;
        ++reads;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_EQ(reads.load(), static_cast<long>(kReaders) * kRounds);
  EXPECT_EQ(first, static_cast<long>(kWriters) * kRounds);
  EXPECT_EQ(second, first);
}

}  // namespace
