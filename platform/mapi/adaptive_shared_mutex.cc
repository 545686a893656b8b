#include "platform/mapi/adaptive_shared_mutex.h"

#include <chrono>
#include <cstdlib>

#include "platform/ce/adaptive_mutex.h"

namespace mapi::detail {
AdaptiveSharedMutex::AdaptiveSharedMutex() : spins_(ce::SpinningPays()) {
  pthread_rwlockattr_t attr;
  if (pthread_rwlockattr_init(&attr) != 0) std::abort();
  // Writers first: the default kind lets readers that keep coming shut a writer out for good.
  pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
  if (pthread_rwlock_init(&lock_, &attr) != 0) std::abort();
  pthread_rwlockattr_destroy(&attr);
}

AdaptiveSharedMutex::~AdaptiveSharedMutex() {
  pthread_rwlock_destroy(&lock_);
}

// Tries again whenever the lock's state word changes, and now and then regardless, reading
// the word rather than writing it in between; false after about ce::kLockSpinTime.
template <typename Attempt>
bool AdaptiveSharedMutex::SpinFor(Attempt attempt) {
  if (attempt()) return true;
  if (!spins_) return false;
#if defined(__GLIBC__)
  const unsigned* word = &lock_.__data.__readers;
#else
  static const unsigned none = 0;
  const unsigned* word = &none;
#endif
  unsigned seen = __atomic_load_n(word, __ATOMIC_RELAXED);
  const auto until = std::chrono::steady_clock::now() + ce::kLockSpinTime;
  for (int round = 1;; ++round) {
    ce::CpuRelax();
    const unsigned now = __atomic_load_n(word, __ATOMIC_RELAXED);
    if ((now != seen || round % 64 == 0) && attempt()) return true;
    seen = now;
    if (round % 32 == 0 && std::chrono::steady_clock::now() >= until) return false;
  }
}

void AdaptiveSharedMutex::lock() {
  if (!SpinFor([this] { return try_lock(); })) pthread_rwlock_wrlock(&lock_);
}

bool AdaptiveSharedMutex::try_lock() {
  return pthread_rwlock_trywrlock(&lock_) == 0;
}

void AdaptiveSharedMutex::unlock() {
  pthread_rwlock_unlock(&lock_);
}

void AdaptiveSharedMutex::lock_shared() {
  if (!SpinFor([this] { return try_lock_shared(); })) pthread_rwlock_rdlock(&lock_);
}

bool AdaptiveSharedMutex::try_lock_shared() {
  return pthread_rwlock_tryrdlock(&lock_) == 0;
}

void AdaptiveSharedMutex::unlock_shared() {
  pthread_rwlock_unlock(&lock_);
}

}  // namespace mapi::detail
