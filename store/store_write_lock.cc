#include "store/store_write_lock.h"

#include "frame/transport_state.h"

namespace tarnmail {
namespace {

// The mutex this thread's StoreWriteLocks hold, and how many of them hold it.
thread_local HANDLE HeldMutex = nullptr;
thread_local int HeldCount = 0;

}  // namespace

StoreWriteLock::StoreWriteLock() {
  HANDLE mutex = g_Transport.StoreWriteMutex;
  if (mutex == nullptr) return;
  if (HeldCount > 0 && HeldMutex != mutex) {
    // Another mutex than the one held (the handle was replaced meanwhile): taken on its own.
    WaitForSingleObject(mutex, INFINITE);
    ownTake_ = mutex;
    hold_ = kOwnTake;
    return;
  }
  if (HeldCount == 0) {
    WaitForSingleObject(mutex, INFINITE);
    HeldMutex = mutex;
  }
  ++HeldCount;
  hold_ = kCounted;
}

void StoreWriteLock::Release() {
  if (hold_ == kCounted && --HeldCount == 0) {
    HANDLE mutex = HeldMutex;
    HeldMutex = nullptr;
    ReleaseMutex(mutex);
  } else if (hold_ == kOwnTake) {
    ReleaseMutex(ownTake_);
  }
  hold_ = kNone;
  ownTake_ = nullptr;
}

int StoreWriteLock::HeldOnThisThread() {
  return HeldCount;
}

}  // namespace tarnmail
