// A platform critical section with a scoped holder: the device's own state is guarded by
// platform locks so that the virtual clock sees a thread that waits for one.
#pragma once

#include "platform/ce/kernel.h"

namespace device {

class DeviceLock {
 public:
  DeviceLock() { InitializeCriticalSection(&section_); }
  ~DeviceLock() { DeleteCriticalSection(&section_); }
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

  void Enter() { EnterCriticalSection(&section_); }
  void Leave() { LeaveCriticalSection(&section_); }

 private:
  CRITICAL_SECTION section_;
};

class DeviceLockHold {
 public:
  explicit DeviceLockHold(DeviceLock& lock) : lock_(lock) { lock_.Enter(); }
  ~DeviceLockHold() { lock_.Leave(); }
  DeviceLockHold(const DeviceLockHold&) = delete;
  DeviceLockHold& operator=(const DeviceLockHold&) = delete;

 private:
  DeviceLock& lock_;
};

}  // namespace device
