// A count that many threads change at once: the store's live objects, the run-time's
// allocations. One atomic that every thread writes moves its cache line from core to core on
// every change, which costs each change far more than the add itself. Here each thread adds
// to one of a few shards, each on a line of its own, and a reader adds the shards up. The
// total is exact once the changes it should see have happened before the read.
#pragma once

#include <atomic>
#include <cstddef>

namespace ce {

class ShardedCounter {
 public:
  constexpr ShardedCounter() = default;
  ShardedCounter(const ShardedCounter&) = delete;
  ShardedCounter& operator=(const ShardedCounter&) = delete;

  void Add(long delta) {
    shards_[ShardOfThisThread()].value.fetch_add(delta, std::memory_order_relaxed);
  }
  long Sum() const {
    long sum = 0;
    for (const Shard& shard : shards_) sum += shard.value.load(std::memory_order_relaxed);
    return sum;
  }
  void Reset() {
    for (Shard& shard : shards_) shard.value.store(0, std::memory_order_relaxed);
  }

 private:
  static constexpr std::size_t kShards = 16;
  struct alignas(64) Shard {
    std::atomic<long> value{0};
  };

  // Threads take the shards in turn as they first count: a handful of busy threads each get
  // one of their own.
  static std::size_t ShardOfThisThread() {
    static constinit std::atomic<std::size_t> next{0};
    thread_local const std::size_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
    return shard;
  }

  Shard shards_[kShards];
};

}  // namespace ce
