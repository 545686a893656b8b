/*
 * Takes a lock in the constructor and gives it back through Release, which the destructor also
 * calls.
 */
#include "store/lock_guard.h"

namespace tarnmail {

LockGuard::LockGuard(void* lock, BYTE kind) : lock_(lock), kind_(lock == nullptr ? 0 : kind) {
  if (kind_ == kCriticalSection) {
    EnterCriticalSection(static_cast<CRITICAL_SECTION*>(lock_));
  } else if (kind_ == kMutex) {
    // The wait's result is not examined.
    WaitForSingleObject(lock_, INFINITE);
  }
}

LockGuard::~LockGuard() {
  Release();
}

void LockGuard::Release() {
  if (kind_ == kCriticalSection) {
    LeaveCriticalSection(static_cast<CRITICAL_SECTION*>(lock_));
  } else if (kind_ == kMutex) {
    ReleaseMutex(lock_);
  }
  // Clearing the kind makes a later Release, the destructor's included, do nothing.
  kind_ = 0;
}

}  // namespace tarnmail
