// The kernel's one lock and the thread records it guards. Every kernel object, message queue
// and window changes under this lock, and every platform wait blocks through Block(), which
// is how the virtual clock learns that a thread waits. Internal to platform/ce.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/ce/adaptive_mutex.h"
#include "platform/ce/messages.h"
#include "platform/ce/testing.h"
#include "platform/ce/types.h"

namespace ce::internal {

// The kernel lock held: a std::unique_lock (condition variables take it as it is) whose every
// acquisition spins as ce::AdaptiveMutex::lock does before it sleeps.
// Wake-ups that Release() decides under the lock are issued once it is let go (see
// FlushWakes), so the woken thread does not find the lock still held by its waker.
class Lock : public std::unique_lock<std::mutex> {
 public:
  explicit Lock(ce::AdaptiveMutex& mutex) : std::unique_lock<std::mutex>(mutex, std::defer_lock) {
    lock();
  }
  ~Lock() {
    if (owns_lock()) unlock();
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
  void unlock();
  void lock() {
    if (!static_cast<ce::AdaptiveMutex*>(mutex())->SpinToLock()) {
      std::unique_lock<std::mutex>::lock();
      return;
    }
    // Taken by the spin: the holder records it without locking again.
    std::unique_lock<std::mutex> adopted(*mutex(), std::adopt_lock);
    swap(adopted);
  }
};
inline constexpr std::uint64_t kNoDeadline = UINT64_MAX;

struct ThreadRecord;
struct MutexObject;
struct ThreadObject;

// Something threads block on; its waiters in arrival order.
struct WaitTarget {
  std::vector<ThreadRecord*> waiters;
};

enum class WaitKind {
  kEvent,
  kMutex,
  kThread,
  kCriticalSection,
  kMessageQueue,
  kSleep,
  kSuspended
};

struct MessageQueue : WaitTarget {
  std::deque<MSG> messages;
};

struct ThreadRecord {
  DWORD id = 0;
  std::string name;
  bool platformThread = false;
  // Counted by the virtual clock. Changed under the lock; read without it on fast paths.
  std::atomic<bool> participant{false};
  // The current wait; meaningful while blocked.
  bool blocked = false;
  // Set under the lock; read without it by a waiter that spins before it sleeps.
  std::atomic<bool> released{false};
  bool failable = false;
  DWORD result = 0;
  WaitKind kind = WaitKind::kSleep;
  WaitTarget* target = nullptr;
  const void* waitObject = nullptr;  // what a deadlock report names
  std::uint64_t deadline = kNoDeadline;
  std::condition_variable wake;
  bool sleeping = false;  // in wake.wait: a release must notify it (under the lock)
  // Notifications decided under the lock and not yet issued: the record outlives them.
  std::atomic<int> wakesInFlight{0};
  std::uint64_t waitedNs = 0;  // real time spent in WaitReleased; the thread's own

  DWORD suspendCount = 0;
  std::unique_ptr<MessageQueue> queue;
  std::vector<MutexObject*> ownedMutexes;
  int comInitCount = 0;
  // Platform threads only.
  ThreadObject* handle = nullptr;
  std::thread osThread;  // joined once the thread has returned from its start routine
  DWORD exitCode = 0;
};

struct Kernel {
  ce::AdaptiveMutex lock;
  std::map<DWORD, ThreadRecord*> threads;
  DWORD nextThreadId = 0x1000;
  std::map<const void*, std::string> objectNames;

  // Deadlock reports wait here until a thread can emit them without the lock.
  std::vector<std::string> pendingReports;
  bool abortAfterReports = false;
  std::string lastReport;
  std::size_t deadlockCount = 0;
  std::size_t sessionDeadlocks = 0;
  int expectDeadlocks = 0;
  ce::testing::DeadlockHandler handler = nullptr;

  // Counts waits begun and ended; the stall watch reads it.
  std::uint64_t progress = 0;

  std::mt19937 jitter;
  DWORD jitterMax = 0;

  // Told each time a thread's record is retired (ce::testing::WaitForPlatformThreads).
  std::condition_variable threadRetired;

  // ce::testing::FailKernelObjectAt.
  std::size_t objectsCreated = 0;
  std::size_t failObjectAt = 0;
};

// Counts one kernel-object creation; true (last error set) when it is the one to fail. Under
// the lock.
bool KernelObjectFails(Kernel& k);

// Never destroyed: detached threads may still use it while the process exits.
Kernel& TheKernel();

// The calling thread's record; a thread the platform did not create gets one here, and joins
// the virtual clock's count while it is on. Under the lock.
ThreadRecord* CurrentLocked(Lock& lock);
// A new record with a fresh id and a default name, listed among the threads. Under the lock.
ThreadRecord* NewThreadRecord();
// The record if the thread has one (never attaches). No lock needed.
ThreadRecord* CurrentOrNull();
// The platform thread entry sets its record.
void SetCurrentRecord(ThreadRecord* record);

// Blocks the caller until Release(); returns the result given to Release. A wait is failable
// when it may end with WAIT_FAILED on a deadlock.
DWORD Block(Lock& lock, ThreadRecord* self, WaitKind kind, WaitTarget* target, const void* object,
            std::uint64_t deadline, bool failable);
// The waiting part of Block, for a record that is already marked blocked.
void WaitReleased(Lock& lock, ThreadRecord* self);
// Ends a waiter's wait with result (it counts as running from now on). Under the lock; a
// sleeping waiter is notified when the caller lets the lock go, or calls FlushWakes.
void Release(ThreadRecord* waiter, DWORD result);
// Issues the caller's pending notifications now. Called by Lock::unlock, and under the lock
// before the caller itself waits on a condition variable with it.
void FlushWakes();
// Returns once no notification of record is pending: before it is deleted.
void AwaitWakes(ThreadRecord* record);
// Releases every waiter of target with result.
void ReleaseAll(WaitTarget* target, DWORD result);
// Under the virtual clock: advances time when everyone waits, or reports a deadlock.
void CheckClock(Lock& lock);
// Emits queued deadlock reports; drops and retakes the lock.
void FlushReports(Lock& lock);
// A thread leaves: its mutexes are abandoned, its windows and queue destroyed, its record
// removed. The record is deleted by the caller afterwards.
void RetireThread(Lock& lock, ThreadRecord* record);
// Wakes every blocked thread so it looks at the clock mode again.
void WakeAllBlocked();
std::string ThreadLabel(DWORD id);
// Starts (once) a watch that prints the running threads when the virtual clock has not moved
// and no thread has begun or ended a wait for a long stretch of wall time: a thread then
// spins or blocks outside the platform, and the test would otherwise hang silently.
void StartStallWatch();

// Clock (clock.cc). The timeline is in milliseconds and never goes back.
std::uint64_t TimelineNow();
bool VirtualMode();
// What GetTickCount answers, without attaching the caller (safe under the lock).
DWORD TickCountNow();
void SetVirtualNow(std::uint64_t now);  // under the lock
// Deadline of a wait of milliseconds from now, jitter included; kNoDeadline for INFINITE.
std::uint64_t DeadlineAfter(DWORD milliseconds);  // under the lock
// Waits on cv until the real time of deadline (real mode only).
void WaitUntilDeadline(std::condition_variable& cv, Lock& lock, std::uint64_t deadline);

}  // namespace ce::internal
