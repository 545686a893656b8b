#include "platform/ce/adaptive_mutex.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <thread>
#include <type_traits>

namespace ce {

bool SpinningPays() {
  static const bool pays = [] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) return CPU_COUNT(&allowed) > 2;
    return std::thread::hardware_concurrency() > 2;
  }();
  return pays;
}

// std::mutex is a default pthread mutex here; made again, unlocked and unused, as glibc's
// adaptive kind it spins (a bounded number of tries with back-off, glibc's own tuning) in
// pthread_mutex_lock and in the re-lock of pthread_cond_wait before it sleeps.
AdaptiveMutex::AdaptiveMutex() {
  static_assert(std::is_same_v<native_handle_type, pthread_mutex_t*>);
  if (!SpinningPays()) return;
  pthread_mutexattr_t attr;
  if (pthread_mutexattr_init(&attr) != 0) return;
  if (pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP) == 0) {
    pthread_mutex_t* handle = native_handle();
    pthread_mutex_destroy(handle);
    spins_ = pthread_mutex_init(handle, &attr) == 0;
    if (!spins_) pthread_mutex_init(handle, nullptr);
  }
  pthread_mutexattr_destroy(&attr);
}

bool AdaptiveMutex::SpinToLock() {
  if (try_lock()) return true;
  if (!spins_) return false;
  const int* word = &native_handle()->__data.__lock;
  const auto until = std::chrono::steady_clock::now() + kLockSpinTime;
  for (int round = 1;; ++round) {
    CpuRelax();
    if (__atomic_load_n(word, __ATOMIC_RELAXED) == 0 && try_lock()) return true;
    if (round % 32 == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}

void AdaptiveMutex::lock() {
  if (!SpinToLock()) std::mutex::lock();
}

}  // namespace ce
