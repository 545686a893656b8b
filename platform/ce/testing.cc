// Placeholder bodies until the kernel lands.
#include "platform/ce/testing.h"

namespace ce::testing {
void UseVirtualClock(bool) {}
bool VirtualClockInUse() {
  return false;
}
VirtualClockScope::VirtualClockScope() : previous_(false) {}
VirtualClockScope::~VirtualClockScope() {}
DWORD Now() {
  return 0;
}
void SetTickCountOffset(DWORD) {}
void SetWaitJitter(std::uint32_t, DWORD) {}
void SetCurrentThreadName(const char*) {}
void SetObjectName(const void*, const char*) {}
void DetachCurrentThread() {}
std::vector<ThreadInfo> Threads() {
  return {};
}
std::size_t PlatformThreadCount() {
  return 0;
}
DeadlockHandler SetDeadlockHandler(DeadlockHandler) {
  return nullptr;
}
std::string LastDeadlockReport() {
  return {};
}
std::size_t DeadlockCount() {
  return 0;
}
void ClearDeadlockReports() {}
ExpectDeadlockScope::ExpectDeadlockScope() {}
ExpectDeadlockScope::~ExpectDeadlockScope() {}
void FailAllocationAt(std::size_t, bool) {}
void ClearAllocationFaults() {}
std::size_t AllocationCount() {
  return 0;
}
std::size_t FailedAllocationCount() {
  return 0;
}
void SetOsVersion(DWORD, DWORD) {}
void SetOsVersionUnreadable(bool) {}
}  // namespace ce::testing
