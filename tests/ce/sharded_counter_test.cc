// A count changed by many threads at once adds up exactly once they are done, whichever
// threads share a shard, and a reset starts it from zero.
#include "platform/ce/sharded_counter.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(ShardedCounter, ChangesFromManyThreadsAddUpExactly) {
  static constinit ce::ShardedCounter counter;
  counter.Reset();
  constexpr int kThreads = 40;  // more threads than shards: some share one
  constexpr long kAdds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (long i = 0; i < kAdds; ++i) counter.Add(t % 2 == 0 ? 3 : -1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counter.Sum(), (kThreads / 2) * kAdds * 3 - (kThreads / 2) * kAdds);
  // What one thread adds and another takes away leaves nothing.
  std::thread([] { counter.Add(7); }).join();
  counter.Add(-7);
  EXPECT_EQ(counter.Sum(), (kThreads / 2) * kAdds * 2);
  counter.Reset();
  EXPECT_EQ(counter.Sum(), 0);
}

}  // namespace
