/*
 * Puts threads to sleep and wakes them for the platform's waits, and moves the virtual clock once
 * every participating thread is blocked. A wait enters through Block, which lists the thread on
 * its target, lets CheckClock see whether time can advance, and stays in WaitReleased until
 * Release ends it. The kernel lock guards the thread records and the shared state; wake-ups
 * gathered under it are normally sent after it is dropped. If all participants wait and none has a
 * deadline, a deadlock report is queued, waits that can fail are ended, and FlushReports prints
 * with the lock released. A record may be deleted only after RetireThread and AwaitWakes.
 */
#include "platform/ce/scheduler.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/ce/kernel_objects.h"
#include "platform/ce/window_table.h"

namespace ce::internal {
namespace {

// A provoked deadlock may make a loop retry its wait; past this many in one virtual session
// the process stops instead of spinning.
constexpr std::size_t kMaxSessionDeadlocks = 50;

// Null until the thread first needs a record; from then on CurrentLocked finds it here without a
// search.
thread_local ThreadRecord* tlsRecord = nullptr;
// Sleepers this thread released under the lock and has not yet notified. Plain storage with
// nothing to destroy: the platform is still called from exit handlers, after the thread's
// thread_local objects are gone. Past its size, a release notifies at once.
constexpr int kDeferredWakes = 8;
thread_local ThreadRecord* tlsWakes[kDeferredWakes];
thread_local int tlsWakeCount = 0;

// A thread the platform did not create leaves the kernel when it ends.
struct ForeignThread {
  ThreadRecord* record = nullptr;
  // The clock is checked after retiring, because this thread may have been the last one running
  // and the others may now need time to move. The record is deleted only when it is out of the
  // kernel, no longer current and free of pending notifications.
  ~ForeignThread() {
    if (!record) return;
    Kernel& k = TheKernel();
    Lock lock(k.lock);
    RetireThread(lock, record);
    CheckClock(lock);
    FlushReports(lock);
    lock.unlock();
    tlsRecord = nullptr;
    AwaitWakes(record);
    delete record;
  }
};

ThreadRecord* AttachForeign() {
  // Constructed when a thread first gets here, which is also what registers its destructor to run
  // at that thread's end.
  thread_local ForeignThread holder;
  ThreadRecord* record = NewThreadRecord();
  holder.record = record;
  tlsRecord = record;
  return record;
}

// Hand-offs between threads are mostly answered within microseconds: a waiter with a core of
// its own spins briefly before it sleeps, which spares both sides the futex round trip. With
// two cores or fewer the spinner would only delay the thread it waits for.
constexpr auto kSpinTime = std::chrono::microseconds(50);

// Entered and left with the lock held, but drops it in between, so the caller must look at the
// state again. A thread that CheckClock has already released returns at once.
void SpinBeforeSleeping(Lock& lock, ThreadRecord* self) {
  if (!ce::SpinningPays() || self->released.load(std::memory_order_relaxed)) return;
  lock.unlock();
  const auto until = std::chrono::steady_clock::now() + kSpinTime;
  for (int round = 1;; ++round) {
    if (self->released.load(std::memory_order_acquire)) break;
    CpuRelax();
    // The clock is read only every 64th round, since reading it costs more than a round of
    // spinning.
    if (round % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
  }
  // The thread that released this one may still hold the lock for a moment: Lock::lock waits
  // it out spinning, which keeps both threads off the futex, which would cost each a system
  // call and the sleeper a wake-up besides.
  lock.lock();
}

void ReportDeadlock(Kernel& k) {
  std::string report = "deadlock at " + std::to_string(TimelineNow()) +
                       " ms: every thread waits and none has a deadline\n";
  std::vector<ThreadRecord*> failable;
  for (auto& [id, t] : k.threads) {
    if (!t->participant) continue;
    report += "  " + ThreadLabel(id) + " waits on " + DescribeWait(t) + "\n";
    if (t->failable) failable.push_back(t);
  }
  // Waits are ended only after the whole report is written, so it describes each of them as it
  // stood in the deadlock.
  for (ThreadRecord* t : failable) Release(t, WAIT_FAILED);
  ++k.deadlockCount;
  ++k.sessionDeadlocks;
  k.lastReport = report;
  if (failable.empty()) {
    report += "  none of these waits can fail: stopping the process\n";
    // Only marks the process for stopping. FlushReports does it later, after the text is out,
    // because the kernel lock is held here.
    k.abortAfterReports = true;
  } else if (k.sessionDeadlocks > kMaxSessionDeadlocks) {
    report += "  too many deadlocks in one virtual-clock session: stopping the process\n";
    k.abortAfterReports = true;
  }
  k.pendingReports.push_back(report);
}

}  // namespace

// The mutex is given up before the notifications go out, so a woken thread doesn't run straight
// into a lock its waker still holds.
void Lock::unlock() {
  std::unique_lock<std::mutex>::unlock();
  FlushWakes();
}

void FlushWakes() {
  while (tlsWakeCount > 0) {
    ThreadRecord* waiter = tlsWakes[--tlsWakeCount];
    waiter->wake.notify_one();
    // The last access to the record. Once this reaches zero the waiter's owner may delete it, so
    // nothing may touch waiter afterwards.
    waiter->wakesInFlight.fetch_sub(1, std::memory_order_release);
  }
}

// Waits for other threads that have released this one but are still about to notify it. Deleting
// the record sooner would leave them notifying a destroyed condition variable.
void AwaitWakes(ThreadRecord* record) {
  while (record->wakesInFlight.load(std::memory_order_acquire) != 0) std::this_thread::yield();
}

Kernel& TheKernel() {
  // Not deleted, because threads may still enter the kernel while the process exits.
  static Kernel* kernel = new Kernel;
  return *kernel;
}

// Changes the thread table and the next id, so the kernel lock must be held. Consecutive records
// get ids 4 apart.
ThreadRecord* NewThreadRecord() {
  Kernel& k = TheKernel();
  auto* record = new ThreadRecord;
  record->id = k.nextThreadId;
  k.nextThreadId += 4;
  char text[32];
  std::snprintf(text, sizeof text, "thread 0x%x", static_cast<unsigned>(record->id));
  record->name = text;
  k.threads[record->id] = record;
  return record;
}

ThreadRecord* CurrentOrNull() {
  return tlsRecord;
}
void SetCurrentRecord(ThreadRecord* record) {
  tlsRecord = record;
}

// The unused parameter makes callers show that they hold the lock. In virtual mode each call also
// makes the thread a participant, so one that detached itself joins again with its next platform
// call.
ThreadRecord* CurrentLocked(Lock&) {
  ThreadRecord* record = tlsRecord;
  if (!record) record = AttachForeign();
  if (!record->participant && VirtualMode()) record->participant = true;
  return record;
}

std::string ThreadLabel(DWORD id) {
  Kernel& k = TheKernel();
  auto it = k.threads.find(id);
  std::string name = it == k.threads.end() ? "(ended)" : it->second->name;
  char text[32];
  std::snprintf(text, sizeof text, " (id 0x%x)", static_cast<unsigned>(id));
  return "\"" + name + "\"" + text;
}

// The record is filled in before it joins the waiters and before CheckClock runs, because
// CheckClock may release this very thread. WaitReleased then finds released set and returns
// without sleeping.
DWORD Block(Lock& lock, ThreadRecord* self, WaitKind kind, WaitTarget* target, const void* object,
            std::uint64_t deadline, bool failable) {
  self->blocked = true;
  self->released = false;
  self->kind = kind;
  self->target = target;
  self->waitObject = object;
  self->deadline = deadline;
  self->failable = failable;
  if (target) target->waiters.push_back(self);
  // Counts the start of a wait, and Release counts the end; the stall watch looks for a time when
  // neither happens.
  ++TheKernel().progress;
  CheckClock(lock);
  WaitReleased(lock, self);
  return self->result;
}

// Returns with the lock held, but it is given up while waiting, so whatever the caller read
// earlier may have changed.
void WaitReleased(Lock& lock, ThreadRecord* self) {
  Kernel& k = TheKernel();
  const auto began = std::chrono::steady_clock::now();
  // Sleeps and suspensions are left out since no quick answer is expected, and so is virtual mode.
  if (self->kind != WaitKind::kSleep && self->kind != WaitKind::kSuspended && !VirtualMode()) {
    SpinBeforeSleeping(lock, self);
  }
  for (;;) {
    // Reports come first, since this thread's own wait may have completed the deadlock. Flushing
    // drops the lock, which is why released is tested after it.
    if (!k.pendingReports.empty()) FlushReports(lock);
    if (self->released) break;
    if (VirtualMode() || self->deadline == kNoDeadline) {
      // Wake-ups this thread still holds back must go out now; otherwise the threads it released
      // could stay asleep while it sleeps too.
      FlushWakes();
      self->sleeping = true;
      self->wake.wait(lock);
      self->sleeping = false;
    } else if (TimelineNow() >= self->deadline) {
      Release(self, WAIT_TIMEOUT);
    } else {
      self->sleeping = true;
      WaitUntilDeadline(self->wake, lock, self->deadline);
      self->sleeping = false;
    }
  }
  self->target = nullptr;
  self->waitObject = nullptr;
  self->waitedNs += static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - began)
          .count());
}

// The caller holds the kernel lock. The waiter leaves its target's list here, so a later signal
// cannot pick it a second time.
void Release(ThreadRecord* waiter, DWORD result) {
  if (WaitTarget* target = waiter->target) {
    auto& w = target->waiters;
    w.erase(std::remove(w.begin(), w.end(), waiter), w.end());
  }
  ++TheKernel().progress;
  waiter->blocked = false;
  waiter->result = result;
  // Stored after the result, with release order, so a spinner that sees the flag without the lock
  // also sees everything written before it.
  waiter->released.store(true, std::memory_order_release);
  // A waiter still spinning (or not yet asleep) sees released before it would sleep.
  if (!waiter->sleeping) return;
  // When one thread releases nine sleepers under one lock, eight are put off and the ninth is
  // notified here, with the lock still held.
  if (tlsWakeCount == kDeferredWakes) {
    waiter->wake.notify_one();
    return;
  }
  // Raised while the lock is held, so a waiter that wakes and ends early still finds the count and
  // waits in AwaitWakes.
  waiter->wakesInFlight.fetch_add(1, std::memory_order_relaxed);
  tlsWakes[tlsWakeCount++] = waiter;
}

void ReleaseAll(WaitTarget* target, DWORD result) {
  std::vector<ThreadRecord*> waiters;
  waiters.swap(target->waiters);
  for (ThreadRecord* w : waiters) {
    // The list was swapped out, so clearing the target spares Release a search through it for
    // every waiter.
    w->target = nullptr;
    Release(w, result);
  }
}

// Must run after anything that may leave no participant running: a wait that begins, a thread that
// ends or one that detaches. With the real clock it does nothing.
void CheckClock(Lock&) {
  if (!VirtualMode()) return;
  Kernel& k = TheKernel();
  bool anyone = false;
  std::uint64_t earliest = kNoDeadline;
  for (auto& [id, t] : k.threads) {
    if (!t->participant) continue;
    if (!t->blocked) return;  // someone runs: time stands still
    anyone = true;
    earliest = std::min(earliest, t->deadline);
  }
  if (!anyone) return;
  if (earliest == kNoDeadline) {
    ReportDeadlock(k);
    return;
  }
  // Time jumps to the nearest deadline: with two participants blocked until 100 and 250, it goes
  // to 100 and only the first is released. A deadline already in the past doesn't turn the clock
  // back.
  if (earliest > TimelineNow()) SetVirtualNow(earliest);
  std::vector<ThreadRecord*> due;
  for (auto& [id, t] : k.threads) {
    // Blocked threads that are not participants are timed out here too, though their deadlines had
    // no say in how far the clock moved.
    if (t->blocked && t->deadline <= earliest) due.push_back(t);
  }
  for (ThreadRecord* t : due) Release(t, WAIT_TIMEOUT);
}

void FlushReports(Lock& lock) {
  Kernel& k = TheKernel();
  // Loops because new reports may be queued while the lock is down. The settings are copied under
  // the lock, and the handler runs without it so that it can call the platform.
  while (!k.pendingReports.empty()) {
    std::vector<std::string> reports;
    reports.swap(k.pendingReports);
    bool quiet = k.expectDeadlocks > 0;
    bool stop = k.abortAfterReports;
    ce::testing::DeadlockHandler handler = k.handler;
    lock.unlock();
    for (const std::string& r : reports) {
      // An expected deadlock is kept quiet, but a report that stops the process is printed
      // regardless.
      if (!quiet || stop) std::fputs(r.c_str(), stderr);
      if (!quiet && handler) handler(r);
    }
    if (stop) {
      std::fflush(stderr);
      std::abort();
    }
    lock.lock();
  }
}

// Takes the record out of the kernel without deleting it; that is left to the caller, as is the
// CheckClock that must follow.
void RetireThread(Lock&, ThreadRecord* record) {
  Kernel& k = TheKernel();
  AbandonMutexes(record);
  DestroyThreadWindows(record->id);
  record->queue.reset();
  k.threads.erase(record->id);
  k.threadRetired.notify_all();
}

void StartStallWatch() {
  static std::once_flag started;
  std::call_once(started, [] {
    std::thread([] {
      constexpr int kStallSeconds = 20;
      Kernel& k = TheKernel();
      std::uint64_t seen = 0;
      int still = 0;
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        Lock lock(k.lock);
        if (!VirtualMode() || k.progress != seen) {
          seen = k.progress;
          still = 0;
          continue;
        }
        // Compared for equality, so a stall is reported once, at the 20th unchanged second, and
        // again only after some progress and a new stall.
        if (++still != kStallSeconds) continue;
        std::string report = "virtual clock stalled: no wait began or ended for " +
                             std::to_string(kStallSeconds) + " s; threads:\n";
        for (auto& [id, t] : k.threads) {
          if (!t->participant) continue;
          report +=
              "  " + ThreadLabel(id) +
              (t->blocked ? " waits on " + DescribeWait(t) : " runs (outside a platform wait)") +
              "\n";
        }
        lock.unlock();
        std::fputs(report.c_str(), stderr);
      }
    }).detach();
  });
}

// Releases nobody. Each sleeper goes round the loop in WaitReleased again and chooses afresh how
// to wait, by the clock mode and its deadline.
void WakeAllBlocked() {
  for (auto& [id, t] : TheKernel().threads) {
    if (t->blocked) t->wake.notify_one();  // under the lock: the record cannot go meanwhile
  }
}

}  // namespace ce::internal

namespace ce::testing {
using namespace ce::internal;

void SetCurrentThreadName(const char* name) {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  CurrentLocked(lock)->name = name ? name : "";
}

// Reads without the lock, as a thread's waited time is written only by the thread itself. It is
// real time, even for waits on the virtual clock.
std::uint64_t CurrentThreadWaitedNs() {
  const ThreadRecord* record = CurrentOrNull();
  return record != nullptr ? record->waitedNs : 0;
}

void SetObjectName(const void* object, const char* name) {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  if (name) {
    k.objectNames[object] = name;
  } else {
    k.objectNames.erase(object);
  }
}

// Threads the platform created, and threads without a record, are left as they are. The clock is
// checked because the remaining participants may all be blocked.
void DetachCurrentThread() {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  ThreadRecord* self = CurrentOrNull();
  if (!self || self->platformThread) return;
  self->participant = false;
  CheckClock(lock);
  FlushReports(lock);
}

std::vector<ThreadInfo> Threads() {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  std::vector<ThreadInfo> result;
  for (auto& [id, t] : k.threads) {
    result.push_back({id, t->name, t->platformThread, t->blocked,
                      t->blocked ? DescribeWait(t) : std::string(), t->comInitCount});
  }
  return result;
}

namespace {

std::size_t PlatformThreadCountLocked(const Kernel& k) {
  return static_cast<std::size_t>(std::count_if(k.threads.begin(), k.threads.end(),
                                                [](auto& e) { return e.second->platformThread; }));
}

}  // namespace

std::size_t PlatformThreadCount() {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  return PlatformThreadCountLocked(k);
}

bool WaitForPlatformThreads(std::size_t atMost, DWORD milliseconds) {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  // In virtual mode the count is compared once and milliseconds is ignored.
  if (VirtualMode()) return PlatformThreadCountLocked(k) <= atMost;
  const std::uint64_t deadline = TimelineNow() + milliseconds;
  while (PlatformThreadCountLocked(k) > atMost) {
    if (TimelineNow() >= deadline) return false;
    // The deadline is fixed before the loop, so threads ending one after another don't extend the
    // total time.
    WaitUntilDeadline(k.threadRetired, lock, deadline);
  }
  return true;
}

// Hands back the previous handler so that the caller can restore it. Null turns the callback off.
DeadlockHandler SetDeadlockHandler(DeadlockHandler handler) {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  DeadlockHandler previous = k.handler;
  k.handler = handler;
  return previous;
}

std::string LastDeadlockReport() {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  return k.lastReport;
}

std::size_t DeadlockCount() {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  return k.deadlockCount;
}

void ClearDeadlockReports() {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  k.lastReport.clear();
  k.deadlockCount = 0;
  // Also starts the allowance of kMaxSessionDeadlocks afresh.
  k.sessionDeadlocks = 0;
}

ExpectDeadlockScope::ExpectDeadlockScope() {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  // A count rather than a flag, so scopes can nest: with two open, ending the inner one leaves 1
  // and reports stay quiet.
  ++k.expectDeadlocks;
}

ExpectDeadlockScope::~ExpectDeadlockScope() {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  --k.expectDeadlocks;
}

}  // namespace ce::testing
