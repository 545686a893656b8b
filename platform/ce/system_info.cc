// The last-error code, atomics and the operating-system version.
#include <atomic>

#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"

namespace {

inline constexpr DWORD kPlatformWindowsCe = 3;

// Each thread has its own slot, starting at 0. Nothing here clears it on success, so it tells
// something only after a call has reported failure.
thread_local DWORD tlsLastError = 0;

// Major in the high half, minor in the low half: read together, never torn.
std::atomic<std::uint64_t> osVersion{std::uint64_t{5} << 32};
std::atomic<bool> osUnreadable{false};

}  // namespace

DWORD GetLastError() {
  return tlsLastError;
}
void SetLastError(DWORD error) {
  tlsLastError = error;
}

LONG InterlockedIncrement(volatile LONG* target) {
  return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST);
}
// Returns the value after the subtraction: of several threads counting down to 0, exactly one sees
// 0.
LONG InterlockedDecrement(volatile LONG* target) {
  return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST);
}
LONG InterlockedExchange(volatile LONG* target, LONG value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
  // On a mismatch the builtin writes the value it found into comparand, the local copy; on a match
  // the two are already equal. With 7 in target and comparand 5, nothing is stored and 7 is
  // returned. The false rules out spurious failure, so getting the comparand back proves the
  // exchange happened.
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;  // the value found, whether or not it was replaced
}
void* InterlockedExchangePointer(void* volatile* target, void* value) {
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
void* InterlockedCompareExchangePointer(void* volatile* target, void* exchange, void* comparand) {
  __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST,
                              __ATOMIC_SEQ_CST);
  return comparand;
}
LONG InterlockedRead(const volatile LONG* target) {
  return __atomic_load_n(target, __ATOMIC_SEQ_CST);
}
void* InterlockedReadPointer(void* const volatile* target) {
  return __atomic_load_n(target, __ATOMIC_SEQ_CST);
}

BOOL GetVersionExW(OSVERSIONINFOW* info) {
  // The caller must fill in the size beforehand; on either failure the structure is left
  // untouched.
  if (!info || info->dwOSVersionInfoSize != sizeof(OSVERSIONINFOW)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (osUnreadable.load()) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // One load, so both halves come from the same SetOsVersion call.
  std::uint64_t version = osVersion.load();
  info->dwMajorVersion = static_cast<DWORD>(version >> 32);
  info->dwMinorVersion = static_cast<DWORD>(version);
  info->dwBuildNumber = 0;
  info->dwPlatformId = kPlatformWindowsCe;
  info->szCSDVersion[0] = 0;
  return TRUE;
}

namespace ce::testing {

void SetOsVersion(DWORD major, DWORD minor) {
  // Widened before the shift, which would otherwise push major out of 32 bits: 4 and 20 give
  // 0x0000000400000014.
  osVersion.store(std::uint64_t{major} << 32 | minor);
}

void SetOsVersionUnreadable(bool unreadable) {
  osUnreadable.store(unreadable);
}

}  // namespace ce::testing
