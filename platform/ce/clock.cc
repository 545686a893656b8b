// The platform's clock: one millisecond timeline that is either real (steady clock plus an
// offset) or virtual (moved only by CheckClock when every thread waits). Switching keeps the
// timeline continuous, so deadlines taken in one mode stay right in the other.
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/ce/kernel.h"
#include "platform/ce/scheduler.h"

namespace ce::internal {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Time is read as milliseconds from one shared record: in real mode the steady clock's distance
// from base plus realOffset, in virtual mode virtualNow. Waits turn their length into an absolute
// deadline on that timeline, while tickOffset is added only to the tick count callers see, so
// changing it moves no deadline. The fields are atomic because readings take no kernel lock,
// whereas a mode switch is made under it.
struct Timeline {
  SteadyClock::time_point base = SteadyClock::now();
  std::atomic<bool> virtualMode{false};
  std::atomic<std::uint64_t> virtualNow{0};
  std::atomic<std::int64_t> realOffset{0};
  std::atomic<DWORD> tickOffset{0};
};

Timeline& TheTimeline() {
  static Timeline* timeline = new Timeline;
  return *timeline;
}

std::int64_t SteadyMilliseconds() {
  auto elapsed = SteadyClock::now() - TheTimeline().base;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

std::uint64_t RealNow() {
  return static_cast<std::uint64_t>(SteadyMilliseconds() + TheTimeline().realOffset.load());
}

// A thread that uses the clock under virtual time joins its count.
void AttachIfVirtual() {
  if (!VirtualMode()) return;
  ThreadRecord* self = CurrentOrNull();
  if (self && self->participant) return;
  Lock lock(TheKernel().lock);
  CurrentLocked(lock);
}

}  // namespace

bool VirtualMode() {
  return TheTimeline().virtualMode.load();
}

std::uint64_t TimelineNow() {
  Timeline& t = TheTimeline();
  return t.virtualMode.load() ? t.virtualNow.load() : RealNow();
}

DWORD TickCountNow() {
  // The sum wraps as a DWORD does: at timeline 0x200 an offset of 0xFFFFFF00 gives 0x100.
  return static_cast<DWORD>(TimelineNow()) + TheTimeline().tickOffset.load();
}

void SetVirtualNow(std::uint64_t now) {
  TheTimeline().virtualNow.store(now);
}

std::uint64_t DeadlineAfter(DWORD milliseconds) {
  if (milliseconds == INFINITE) return kNoDeadline;
  Kernel& k = TheKernel();
  std::uint64_t delay = milliseconds;
  // Jitter only lengthens a wait: with jitterMax 5, 100 ms becomes 100 to 105, and a zero wait
  // stays zero. The 64-bit sum keeps the divisor from wrapping to 0 at the largest DWORD.
  if (k.jitterMax > 0 && milliseconds > 0) delay += k.jitter() % (std::uint64_t{k.jitterMax} + 1);
  return TimelineNow() + delay;
}

void WaitUntilDeadline(std::condition_variable& cv, Lock& lock, std::uint64_t deadline) {
  Timeline& t = TheTimeline();
  // Undoes RealNow's sum: with realOffset 500, deadline 1500 is the steady time base + 1000 ms.
  auto offset = static_cast<std::int64_t>(deadline) - t.realOffset.load();
  FlushWakes();
  cv.wait_until(lock, t.base + std::chrono::milliseconds(offset));
}

}  // namespace ce::internal

using namespace ce::internal;

DWORD GetTickCount() {
  AttachIfVirtual();
  return TickCountNow();
}

void Sleep(DWORD milliseconds) {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  ThreadRecord* self = CurrentLocked(lock);
  if (milliseconds == 0) {
    if (VirtualMode()) return;
    // The kernel lock is released first, so that the threads yielded to can take it.
    lock.unlock();
    std::this_thread::yield();
    return;
  }
  if (Block(lock, self, WaitKind::kSleep, nullptr, nullptr, DeadlineAfter(milliseconds), true) ==
      WAIT_FAILED) {
    SetLastError(ERROR_POSSIBLE_DEADLOCK);
  }
}

namespace ce::testing {

void UseVirtualClock(bool on) {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  Timeline& t = TheTimeline();
  if (on == t.virtualMode.load()) {
    if (on) CurrentLocked(lock);
    return;
  }
  if (on) {
    // Stored before the mode flips, because TimelineNow reads both without the lock and would
    // otherwise return an old virtual time.
    t.virtualNow.store(RealNow());
    t.virtualMode.store(true);
    k.sessionDeadlocks = 0;
    StartStallWatch();
    for (auto& [id, record] : k.threads) {
      // A thread already blocked cannot join by making a call, so it is counted here.
      if (record->blocked) record->participant = true;
    }
    CurrentLocked(lock);
  } else {
    // Lets real time go on from the virtual reading: virtualNow 9000 with 2000 steady milliseconds
    // elapsed gives offset 7000, and RealNow returns 9000.
    t.realOffset.store(static_cast<std::int64_t>(t.virtualNow.load()) - SteadyMilliseconds());
    t.virtualMode.store(false);
    for (auto& [id, record] : k.threads) {
      if (!record->platformThread) record->participant = false;
    }
  }
  WakeAllBlocked();
}

bool VirtualClockInUse() {
  return VirtualMode();
}

DWORD Now() {
  return GetTickCount();
}

void SetTickCountOffset(DWORD offset) {
  TheTimeline().tickOffset.store(offset);
}

void SetWaitJitter(std::uint32_t seed, DWORD maxMilliseconds) {
  Kernel& k = TheKernel();
  // Drawing a jitter value changes the generator, so it is seeded under the lock that Sleep holds
  // while it draws.
  Lock lock(k.lock);
  k.jitter.seed(seed);
  k.jitterMax = maxMilliseconds;
}

}  // namespace ce::testing
