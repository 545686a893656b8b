// A scoped holder of one lock: a critical section (kind 1) or a mutex waited on without
// time-out (kind 2). Any other kind, or a null lock, holds nothing.
#pragma once

#include "platform/ce/kernel.h"

namespace tarnmail {

class LockGuard {
 public:
  static constexpr BYTE kCriticalSection = 1;
  static constexpr BYTE kMutex = 2;

  // lock is a CRITICAL_SECTION* for kind 1 and a mutex HANDLE for kind 2.
  LockGuard(void* lock, BYTE kind);
  explicit LockGuard(CRITICAL_SECTION* section) : LockGuard(section, kCriticalSection) {}
  ~LockGuard();

  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

  BYTE kind() const { return kind_; }
  // Lets the lock go before the end of the scope; afterwards the guard holds nothing.
  void Release();

 private:
  void* lock_;
  BYTE kind_;
};

}  // namespace tarnmail
