// A std::mutex that spins briefly before it sleeps, for the platform's hot locks (the kernel
// lock, the store model's lock). Most holds of these locks last a microsecond or two, so a
// thread that finds one taken gets it sooner by spinning than by a futex sleep and wake-up,
// which costs both sides a system call and the sleeper tens of microseconds. It stays a
// std::mutex, so std::lock_guard, std::unique_lock and std::condition_variable take it as
// they are; the re-acquisition after a condition-variable wake spins too, so a released
// waiter does not go back to sleep on a lock its releaser still holds for a moment.
// Spinning only pays when the holder runs on a core of its own: with two cores or fewer
// the mutex is a plain one.
#pragma once

#include <chrono>
#include <mutex>

namespace ce {

// The cores this process may run on (a container or taskset may allow fewer than the
// machine has) leave room for a spinner.
bool SpinningPays();

// How long a hot lock's taker spins before it sleeps: longer than most holds of the kernel or
// the store's lock by a busy thread.
inline constexpr auto kLockSpinTime = std::chrono::microseconds(20);

// One round of a spin: tells the core this thread only waits, so a sibling hyper-thread gets
// the core and leaving the spin costs no pipeline flush.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

class AdaptiveMutex : public std::mutex {
 public:
  AdaptiveMutex();
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  // Whether this mutex spins (SpinningPays() when it was made).
  bool Spins() const { return spins_; }
  // Hides std::mutex::lock for holders that name this type (std::lock_guard<AdaptiveMutex>,
  // ce::internal::Lock): waits up to about 20 us for the holder to let go, reading the lock
  // word rather than writing it, before it sleeps. glibc's own spin gives up after about 100
  // pauses, well within a hold of the kernel or store lock by a busy thread, and a sleeper
  // costs the holder a futex wake-up on every release besides its own wake-up latency.
  void lock();
  // One spin as lock() makes it, without the sleep: true when the mutex was taken.
  bool SpinToLock();

 private:
  bool spins_ = false;
};

}  // namespace ce
