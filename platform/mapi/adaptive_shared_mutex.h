// A reader/writer lock that spins briefly before it sleeps, for the store model's one lock.
// Most store calls only read the model (a property read, an entry's lookup, a table's rows),
// and the threads that make them (the dispatcher, the notification sink, the search) then run
// side by side rather than queue behind each other's reads. The writers (a new message, a
// property write, a delete) take it alone.
//
// A waiting writer keeps new readers out, so that a stream of reads cannot starve it: it
// spins up to about 20 us for its turn, and a writer that goes to sleep is queued ahead of
// readers that come after it. With two cores or fewer it does not spin (see ce::SpinningPays).
// Not recursive in either mode: a thread that holds it shared and asks for it again may wait
// for a writer queued in between.
#pragma once

#include <pthread.h>

namespace mapi::detail {

class AdaptiveSharedMutex {
 public:
  AdaptiveSharedMutex();
  ~AdaptiveSharedMutex();
  AdaptiveSharedMutex(const AdaptiveSharedMutex&) = delete;
  AdaptiveSharedMutex& operator=(const AdaptiveSharedMutex&) = delete;

  // Alone, for writers.
  void lock();
  bool try_lock();
  void unlock();
  // Shared, for readers.
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

  // Whether it spins (ce::SpinningPays() when it was made).
  bool Spins() const { return spins_; }

 private:
  template <typename Attempt>
  bool SpinFor(Attempt attempt);

  pthread_rwlock_t lock_;
  bool spins_ = false;
};

}  // namespace mapi::detail
