// A scoped hold of StoreWriteMutex that knows the holds of its own thread: one taken inside
// another of the same thread on the same mutex makes no kernel call, and the outermost one
// lets the mutex go however the holds end. A thread that holds the mutex otherwise (a plain
// LockGuard) still gets a kernel take of its own, as a recursive take of that mutex.
#pragma once

#include "platform/ce/kernel.h"

namespace tarnmail {

class StoreWriteLock {
 public:
  // Holds g_Transport.StoreWriteMutex; nothing when there is none. The wait's result is not
  // examined.
  StoreWriteLock();
  ~StoreWriteLock() { Release(); }

  StoreWriteLock(const StoreWriteLock&) = delete;
  StoreWriteLock& operator=(const StoreWriteLock&) = delete;

  // Lets this hold go before the end of the scope; afterwards the guard holds nothing.
  void Release();

  // How many StoreWriteLocks of this thread hold the mutex now.
  static int HeldOnThisThread();

 private:
  enum : BYTE { kNone, kCounted, kOwnTake };
  BYTE hold_ = kNone;
  HANDLE ownTake_ = nullptr;  // kOwnTake: the mutex this guard took by itself
};

}  // namespace tarnmail
