// Test controls of the platform: the virtual clock, thread and object names, deadlock reports,
// allocation faults, the operating-system version and jitter on timed waits. Tests and the
// simulated device use this header; the library never does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/ce/types.h"

namespace ce::testing {

// --- Clock -------------------------------------------------------------------------------
// Real time by default. Under the virtual clock time stands still while any platform thread
// runs; when every platform thread (threads made by CreateThread, and other threads once they
// have called into the kernel while the virtual clock is on) is blocked in a platform wait,
// time jumps to the earliest deadline and those waiters are released. Every blocked thread
// with no deadline left is a deadlock: it is reported (see below) and the blocked waits that
// can fail return WAIT_FAILED (GetMessageW -1, Sleep returns) with last error
// ERROR_POSSIBLE_DEADLOCK. A deadlock of waits that cannot fail (critical sections, suspended
// threads), or more than 50 deadlocks in one virtual session (a loop retrying a failed wait),
// stops the process after the report. Threads with equal deadlines wake together.
void UseVirtualClock(bool on);
bool VirtualClockInUse();

// Turns the virtual clock on for its lifetime and restores the previous mode.
class VirtualClockScope {
 public:
  VirtualClockScope();
  ~VirtualClockScope();
  VirtualClockScope(const VirtualClockScope&) = delete;
  VirtualClockScope& operator=(const VirtualClockScope&) = delete;

 private:
  bool previous_;
};

// The platform's current time in milliseconds, the value GetTickCount answers.
DWORD Now();
// Adds a constant to what GetTickCount answers (e.g. to test wrap-around); deadlines are not
// affected.
void SetTickCountOffset(DWORD offset);
// Adds a pseudo-random delay in [0, maxMilliseconds] to every timed wait (not to time-out 0
// or INFINITE), drawn from a generator seeded with seed. maxMilliseconds 0 turns it off.
void SetWaitJitter(std::uint32_t seed, DWORD maxMilliseconds);

// --- Threads and objects -------------------------------------------------------------------
// Names appear in deadlock reports and in Threads().
void SetCurrentThreadName(const char* name);
// Names a handle or a CRITICAL_SECTION* for deadlock reports.
void SetObjectName(const void* object, const char* name);
// The calling non-platform thread stops counting for the virtual clock until its next call.
void DetachCurrentThread();
// Real time the calling thread has spent blocked in platform waits (spinning included), in
// nanoseconds: what is left of its run time is the time it worked or waited outside the
// platform. Benchmarks read it to tell a thread's work from its waiting.
std::uint64_t CurrentThreadWaitedNs();

struct ThreadInfo {
  DWORD id;
  std::string name;
  bool platformThread;  // made by CreateThread
  bool blocked;         // in a platform wait
  std::string waitsOn;  // what it waits on, empty while running
  int comInitCount;     // CoInitializeEx calls not yet matched by CoUninitialize
};
std::vector<ThreadInfo> Threads();
// Threads made by CreateThread that have not ended.
std::size_t PlatformThreadCount();
// Waits on the real clock until at most atMost of them are left, or milliseconds have passed;
// true when they are down to atMost. Under the virtual clock it answers at once.
bool WaitForPlatformThreads(std::size_t atMost, DWORD milliseconds);

// --- Deadlocks -----------------------------------------------------------------------------
// Called with each report (on the thread that found the deadlock, no platform lock held);
// every report is also printed to stderr. Returns the previous handler. The test main
// installs one that fails the running test.
using DeadlockHandler = void (*)(const std::string& report);
DeadlockHandler SetDeadlockHandler(DeadlockHandler handler);
std::string LastDeadlockReport();
std::size_t DeadlockCount();
void ClearDeadlockReports();

// While one exists, deadlocks are recorded (LastDeadlockReport, DeadlockCount) but neither
// printed nor passed to the handler: for tests that provoke one on purpose.
class ExpectDeadlockScope {
 public:
  ExpectDeadlockScope();
  ~ExpectDeadlockScope();
  ExpectDeadlockScope(const ExpectDeadlockScope&) = delete;
  ExpectDeadlockScope& operator=(const ExpectDeadlockScope&) = delete;
};

// --- Allocation faults ---------------------------------------------------------------------
// Counts RuntimeAllocate and WideDuplicate calls from now on; call n (1-based) fails, and with
// persistent every later call fails as well. n 0 counts without failing.
void FailAllocationAt(std::size_t n, bool persistent = false);
// No faults; the count starts again from 0.
void ClearAllocationFaults();
// Hooked allocations since the last FailAllocationAt or ClearAllocationFaults.
std::size_t AllocationCount();
// How many of them were made to fail.
std::size_t FailedAllocationCount();

// --- Kernel-object faults -----------------------------------------------------------------
// Counts CreateEventW, CreateMutexW and CreateThread calls from now on; call n (1-based) fails
// with ERROR_NOT_ENOUGH_MEMORY. n 0 counts without failing.
void FailKernelObjectAt(std::size_t n);
// No fault; the count starts again from 0.
void ClearKernelObjectFaults();
// Those calls since the last FailKernelObjectAt or ClearKernelObjectFaults.
std::size_t KernelObjectCount();

// --- Operating-system version --------------------------------------------------------------
// GetVersionExW answers 5.0 until set.
void SetOsVersion(DWORD major, DWORD minor);
// While set, GetVersionExW fails.
void SetOsVersionUnreadable(bool unreadable);

}  // namespace ce::testing
