// Kernel services: critical sections, mutexes, events, threads, waits, sleeping, the tick
// count, atomics, the last-error code and the operating-system version.
//
// Every wait here is a platform wait: under the virtual clock (see testing.h) time advances
// only while every platform thread is blocked in one of them.
#pragma once

#include "platform/ce/types.h"

// Recursive for its owner. The storage is opaque to callers.
struct CRITICAL_SECTION {
  void* impl;
};
void InitializeCriticalSection(CRITICAL_SECTION* cs);
void DeleteCriticalSection(CRITICAL_SECTION* cs);
void EnterCriticalSection(CRITICAL_SECTION* cs);
void LeaveCriticalSection(CRITICAL_SECTION* cs);

// Handles: mutexes, events and threads are waitable; CloseHandle ends any of them.
// Names and security attributes are not supported and must be null.
HANDLE CreateMutexW(void* security, BOOL initialOwner, const WCHAR* name);
BOOL ReleaseMutex(HANDLE mutex);
HANDLE CreateEventW(void* security, BOOL manualReset, BOOL initialState, const WCHAR* name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);
BOOL CloseHandle(HANDLE handle);

using LPTHREAD_START_ROUTINE = DWORD (*)(void* parameter);
inline constexpr DWORD CREATE_SUSPENDED = 0x4;
// A thread's handle is signalled once the thread has ended, its thread-exit work (thread_local
// destructors and the like) done. Returns null on failure (last error set).
HANDLE CreateThread(void* security, DWORD stackSize, LPTHREAD_START_ROUTINE start, void* parameter,
                    DWORD creationFlags, DWORD* threadId);
// Previous suspend count, or 0xFFFFFFFF on failure.
DWORD ResumeThread(HANDLE thread);
// The exit code of an ended thread, STILL_ACTIVE (259) while it runs.
BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode);
inline constexpr DWORD STILL_ACTIVE = 259;
DWORD GetCurrentThreadId();

inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_TIMEOUT = 0x102;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds);
void Sleep(DWORD milliseconds);
// Milliseconds since the platform started (virtual milliseconds under the virtual clock).
DWORD GetTickCount();

LONG InterlockedIncrement(volatile LONG* target);
LONG InterlockedDecrement(volatile LONG* target);
LONG InterlockedExchange(volatile LONG* target, LONG value);
// Returns the initial value; stores exchange only when it equalled comparand.
LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand);
void* InterlockedExchangePointer(void* volatile* target, void* value);
void* InterlockedCompareExchangePointer(void* volatile* target, void* exchange, void* comparand);
// Plain atomic load of a 32-bit word that other threads change with the operations above.
LONG InterlockedRead(const volatile LONG* target);
void* InterlockedReadPointer(void* const volatile* target);

DWORD GetLastError();
void SetLastError(DWORD error);

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
// dwOSVersionInfoSize must be set by the caller. FALSE when the version cannot be read.
BOOL GetVersionExW(OSVERSIONINFOW* info);
