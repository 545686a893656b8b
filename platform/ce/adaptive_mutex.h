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

#include <mutex>

namespace ce {

// The cores this process may run on (a container or taskset may allow fewer than the
// machine has) leave room for a spinner.
bool SpinningPays();

class AdaptiveMutex : public std::mutex {
 public:
  AdaptiveMutex();
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;
  // Whether this mutex spins (SpinningPays() when it was made).
  bool Spins() const { return spins_; }

 private:
  bool spins_ = false;
};

}  // namespace ce
