/*
 * Tests a bounded ring of IncomingMessage pointers on its own, with no engine around it. The
 * single-threaded cases check Push, Pop, Contains and Close against the queue's indices, the
 * caller's slot array and NotEmptyEvent. The threaded cases run a producer, a consumer or a waiter
 * on worker threads under a virtual clock. The queue only borrows its slots and records, so each
 * test declares them before the queue and they outlive it.
 */
#include "engine/record_queue.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/ce/testing.h"
#include "tests/engine/worker_thread.h"

namespace tarnmail {
namespace {

constexpr ULONG kCapacity = 64;

// Records are only compared by address here; the queue never looks inside them.
IncomingMessage* Fake(std::vector<IncomingMessage>& storage, std::size_t i) {
  return &storage[i];
}

// Polls with a zero time-out, so the test thread never blocks here.
bool Signalled(const RecordQueue& queue) {
  return WaitForSingleObject(queue.NotEmptyEvent, 0) == WAIT_OBJECT_0;
}

class RecordQueueTest : public ::testing::Test {
 protected:
  // One record more than fits: records_[64] is the one a full queue must refuse, and the probe
  // Contains must not find.
  std::vector<IncomingMessage> records_ = std::vector<IncomingMessage>(kCapacity + 1);
  IncomingMessage* slots_[kCapacity] = {};
  RecordQueue queue_{slots_, kCapacity};
};

TEST_F(RecordQueueTest, FullQueueRefusesAndWrapsAfterAPop) {
  for (ULONG i = 0; i < kCapacity; ++i) ASSERT_TRUE(queue_.Push(Fake(records_, i))) << i;
  EXPECT_FALSE(queue_.Push(Fake(records_, kCapacity)));
  EXPECT_EQ(queue_.Size, kCapacity);
  EXPECT_EQ(queue_.Head, 0u);
  // After 64 pushes Tail has wrapped to 0 and equals Head, just as in an empty queue; only Size
  // tells the two apart.
  EXPECT_EQ(queue_.Tail, 0u);

  IncomingMessage* popped = nullptr;
  ASSERT_TRUE(queue_.Pop(&popped));
  EXPECT_EQ(popped, Fake(records_, 0));
  ASSERT_TRUE(queue_.Push(Fake(records_, kCapacity)));
  EXPECT_EQ(slots_[0], Fake(records_, kCapacity));  // the slot just freed
  EXPECT_EQ(queue_.Tail, 1u);
  // First in, first out across the wrap.
  for (ULONG i = 1; i <= kCapacity; ++i) {
    // Records 1 to 63 come from slots 1 to 63, then record 64 from slot 0.
    ASSERT_TRUE(queue_.Pop(&popped));
    EXPECT_EQ(popped, Fake(records_, i));
  }
  EXPECT_FALSE(queue_.Pop(&popped));
  // popped still held record 64, so null here shows that a refused Pop overwrites its output.
  EXPECT_EQ(popped, nullptr);
}

TEST_F(RecordQueueTest, EventFollowsEmptyAndNonEmpty) {
  EXPECT_FALSE(Signalled(queue_));
  queue_.Push(Fake(records_, 0));
  EXPECT_TRUE(Signalled(queue_));
  queue_.Push(Fake(records_, 1));
  EXPECT_TRUE(Signalled(queue_));
  IncomingMessage* popped = nullptr;
  queue_.Pop(&popped);
  EXPECT_TRUE(Signalled(queue_));  // one record left
  queue_.Pop(&popped);
  EXPECT_FALSE(Signalled(queue_));
}

TEST_F(RecordQueueTest, PopClearsTheSlotItEmpties) {
  queue_.Push(Fake(records_, 0));
  queue_.Push(Fake(records_, 1));
  IncomingMessage* popped = nullptr;
  queue_.Pop(&popped);
  EXPECT_EQ(slots_[0], nullptr);
  EXPECT_EQ(slots_[1], Fake(records_, 1));
}

TEST_F(RecordQueueTest, ContainsFindsAnyRecordOfAFullQueue) {
  // Wrapped, so that Head and Tail both sit in the middle of the array.
  IncomingMessage* popped = nullptr;
  for (ULONG i = 0; i < 10; ++i) queue_.Push(Fake(records_, i));
  for (ULONG i = 0; i < 10; ++i) queue_.Pop(&popped);
  // Both indices stand at 10, so record i lands in slot (10 + i) % 64: record 53 in slot 63,
  // record 54 in slot 0, record 63 in slot 9.
  for (ULONG i = 0; i < kCapacity; ++i) ASSERT_TRUE(queue_.Push(Fake(records_, i)));
  // With the indices equal, a search running from Head until it meets Tail would look at nothing.
  ASSERT_EQ(queue_.Head, queue_.Tail);
  auto same = [](const IncomingMessage* held, const IncomingMessage* probe) -> LONG {
    return held == probe ? 1 : 0;
  };
  for (ULONG i : {0u, 1u, 31u, kCapacity - 1}) {
    EXPECT_TRUE(queue_.Contains(Fake(records_, i), same)) << i;
  }
  EXPECT_FALSE(queue_.Contains(Fake(records_, kCapacity), same));
}

int g_compareCalls = 0;
// Matches whatever it is given, so a single call would both raise the count and turn Contains
// true.
LONG CountingCompare(const IncomingMessage*, const IncomingMessage*) {
  ++g_compareCalls;
  return 1;
}

TEST_F(RecordQueueTest, ContainsOnEmptyOrClosedCallsNothing) {
  g_compareCalls = 0;
  EXPECT_FALSE(queue_.Contains(Fake(records_, 0), CountingCompare));
  queue_.Push(Fake(records_, 0));
  // The record's pointer stays in its slot, so the refusal below must come from the closed state.
  queue_.Close();
  EXPECT_FALSE(queue_.Contains(Fake(records_, 0), CountingCompare));
  EXPECT_EQ(g_compareCalls, 0);
}

TEST_F(RecordQueueTest, ClosedQueueRefusesEverythingAndStaysSignalled) {
  queue_.Push(Fake(records_, 0));
  queue_.Close();
  EXPECT_TRUE(queue_.IsClosed());
  EXPECT_FALSE(queue_.Push(Fake(records_, 1)));
  IncomingMessage* popped = Fake(records_, 2);
  EXPECT_FALSE(queue_.Pop(&popped));
  EXPECT_EQ(popped, nullptr);
  // The event stays set with nothing to pop, so a loop that only pops and waits would spin on a
  // closed queue; a consumer has to check IsClosed.
  EXPECT_TRUE(Signalled(queue_));
  EXPECT_EQ(queue_.SizeHint(), 0u);
  EXPECT_EQ(queue_.CapacityHint(), 0u);
  // Forgotten, not freed or cleared: the owner of the slots finds it there.
  EXPECT_EQ(slots_[0], Fake(records_, 0));
  queue_.Close();
  EXPECT_TRUE(Signalled(queue_));
}

TEST(RecordQueueCapacityTest, ZeroCapacityRefusesEveryPush) {
  IncomingMessage record = {};
  IncomingMessage* slot = nullptr;
  // The slot pointer is valid here, so capacity alone causes the refusals.
  RecordQueue queue(&slot, 0);
  EXPECT_FALSE(queue.Push(&record));
  IncomingMessage* popped = nullptr;
  EXPECT_FALSE(queue.Pop(&popped));
  EXPECT_FALSE(queue.Contains(&record, CountingCompare));
  RecordQueue noSlots(nullptr, 8);  // no storage is no room
  EXPECT_FALSE(noSlots.Push(&record));
}

// A producer and a consumer on platform threads: every record arrives once, in order, and a
// waiter on the event never misses one.
TEST(RecordQueueThreadsTest, ProducerAndConsumerHandOverEveryRecord) {
  ce::testing::VirtualClockScope clock;
  constexpr ULONG kRecords = 500;
  std::vector<IncomingMessage> records(kRecords);
  // Eight slots for 500 records make the indices wrap 62 times.
  IncomingMessage* slots[8] = {};
  RecordQueue queue(slots, 8);
  std::vector<IncomingMessage*> received;
  {
    testing::WorkerThread consumer(
        [&] {
          while (received.size() < kRecords) {
            IncomingMessage* record = nullptr;
            // Pop is tried again after every wake, since the event only hints that a record is
            // there.
            if (queue.Pop(&record)) {
              received.push_back(record);
            } else {
              WaitForSingleObject(queue.NotEmptyEvent, INFINITE);
            }
          }
        },
        "consumer");
    testing::WorkerThread producer(
        [&] {
          // i advances only on success, so a refused record is offered again and the order holds.
          for (ULONG i = 0; i < kRecords;) {
            if (queue.Push(&records[i])) {
              ++i;
            } else {
              Sleep(1);  // full: let the consumer catch up
            }
          }
        },
        "producer");
  }
  ASSERT_EQ(received.size(), kRecords);
  for (ULONG i = 0; i < kRecords; ++i) EXPECT_EQ(received[i], &records[i]);
}

TEST(RecordQueueThreadsTest, CloseWakesAWaiter) {
  ce::testing::VirtualClockScope clock;
  IncomingMessage* slots[4] = {};
  RecordQueue queue(slots, 4);
  // Stays 0 if the waiter never wakes, which fails the check at the end.
  DWORD wokeAt = 0;
  {
    testing::WorkerThread waiter(
        [&] {
          WaitForSingleObject(queue.NotEmptyEvent, INFINITE);
          wokeAt = GetTickCount();
        },
        "waiter");
    Sleep(500);
    queue.Close();
  }
  EXPECT_GE(wokeAt, 500u);
}

}  // namespace
}  // namespace tarnmail
