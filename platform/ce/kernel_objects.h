// Kernel objects behind handles (events, mutexes, threads) and critical sections. Internal to
// platform/ce. Waiter lists and the other plain fields are guarded by the kernel lock. The
// state word of a mutex or event is atomic: on the real clock a call that its state decides
// at once (a free or owned mutex, a release nobody waits for, a signalled event, a signal
// nobody waits for) changes it without the kernel lock. A thread about to block marks the
// word as waited on (under the lock, in the same atomic step that finds the object taken),
// which sends every later call on the object to the locked path until the waiters are gone.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/ce/handle_table.h"
#include "platform/ce/kernel.h"
#include "platform/ce/scheduler.h"

namespace ce::internal {

enum class ObjectKind { kEvent, kMutex, kThread };

// Each on cache lines of its own, so that the quick paths' writes to one object's state do
// not take the line from threads using its neighbours in memory.
struct alignas(64) KernelObject : WaitTarget {
  explicit KernelObject(ObjectKind k) : kind(k) {}
  virtual ~KernelObject() = default;
  ObjectKind kind;
  // The handle, a running thread and a mutex's owner. A call using the object holds a use of
  // its handle instead (handle_table.h).
  std::atomic<int> refs{1};
};

struct EventObject : KernelObject {
  EventObject() : KernelObject(ObjectKind::kEvent) {}
  static constexpr std::uint32_t kSignalled = 1;
  static constexpr std::uint32_t kWaited = 2;  // waiters may be listed: the locked path
  bool manualReset = false;                    // set before the handle is published
  std::atomic<std::uint32_t> state{0};
};

struct MutexObject : KernelObject {
  MutexObject() : KernelObject(ObjectKind::kMutex) {}
  // The owner's thread id (0 when free) in the lower half; the flags above it.
  static constexpr std::uint64_t kOwner = 0xFFFFFFFF;
  static constexpr std::uint64_t kWaited = std::uint64_t{1} << 32;     // as for events
  static constexpr std::uint64_t kAbandoned = std::uint64_t{1} << 33;  // its owner ended holding it
  std::atomic<std::uint64_t> state{0};
  std::atomic<DWORD> count{0};  // written by the owner (or for it, under the lock)
  DWORD Owner() const { return static_cast<DWORD>(state.load(std::memory_order_relaxed) & kOwner); }
};

struct ThreadObject : KernelObject {
  ThreadObject() : KernelObject(ObjectKind::kThread) {}
  ThreadRecord* record = nullptr;  // null once the thread has ended
  DWORD id = 0;
  bool ended = false;
  DWORD exitCode = 0;
};

// Its state word works as a mutex's (without abandonment). Aligned as kernel objects are.
struct alignas(64) CriticalSectionObject : WaitTarget {
  static constexpr std::uint64_t kOwner = 0xFFFFFFFF;
  static constexpr std::uint64_t kWaited = std::uint64_t{1} << 32;
  const CRITICAL_SECTION* section = nullptr;
  std::atomic<std::uint64_t> state{0};
  std::atomic<DWORD> count{0};  // written by the owner (or for it, under the lock)
  int retrying = 0;             // waiters woken to try again (real clock) that have not yet looked
  DWORD Owner() const { return static_cast<DWORD>(state.load(std::memory_order_relaxed) & kOwner); }
};

// The result a released waiter of a mutex or critical section gets on the real clock: the
// lock is free, not handed over, and the waiter tries to take it again.
inline constexpr DWORD kWakeToRetry = 0xFFFFFFFE;

// Registers a new object as a handle; null (last error set) when the table is full, the
// object then deleted.
HANDLE AddHandle(KernelObject* object);
void Unref(KernelObject* object);
// Passes a free mutex to its first waiter, if any.
void HandOffMutex(MutexObject* mutex);
// Abandons the mutexes a leaving thread still owns.
void AbandonMutexes(ThreadRecord* record);
std::string DescribeWait(const ThreadRecord* record);

}  // namespace ce::internal
