#include "frame/library_entry.h"

#include "frame/engine_release.h"
#include "frame/store_use.h"
#include "frame/transport_state.h"
#include "platform/ce/kernel.h"

namespace tarnmail {
namespace {

void ProcessAttach() {
  InterlockedExchange(&g_Transport.ProcessDetaching, 0);
  InitializeCriticalSection(&g_Transport.TransportLock);
  // A failure to create a lock is not reported; the guards then hold nothing.
  g_Transport.StoreWriteMutex = CreateMutexW(nullptr, FALSE, nullptr);
  g_Transport.SendMutex = CreateMutexW(nullptr, FALSE, nullptr);
  // Made once and kept for the process: the last use of the store may still be setting it
  // when a detach finds no use left. Without it shutdowns do not wait for calls in progress
  // (the last of them releases the store instead).
  if (g_Transport.StoreIdleEvent == nullptr) {
    g_Transport.StoreIdleEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  }
}

// Neither closes the session nor releases the store: that is UninitializeTransport's work. The
// locks are left as they are when something of the library still runs (see
// StopForProcessExit), so that nothing runs on destroyed objects.
void ProcessDetach() {
  if (!StopForProcessExit()) return;
  DeleteCriticalSection(&g_Transport.TransportLock);
  if (g_Transport.StoreWriteMutex != nullptr) {
    CloseHandle(g_Transport.StoreWriteMutex);
    g_Transport.StoreWriteMutex = nullptr;
  }
  if (g_Transport.SendMutex != nullptr) {
    CloseHandle(g_Transport.SendMutex);
    g_Transport.SendMutex = nullptr;
  }
}

}  // namespace

bool StopForProcessExit() {
  InterlockedExchange(&g_Transport.ProcessDetaching, 1);
  const bool threadsEnded = StopAndReleaseEngine();
  InterlockedExchange(&g_Transport.EngineStarted, 0);
  return threadsEnded && WaitForStoreUses(kStoreUseWaitMs);
}

BOOL LibraryMain(DWORD reason) {
  if (reason == DLL_PROCESS_ATTACH) {
    ProcessAttach();
  } else if (reason == DLL_PROCESS_DETACH) {
    ProcessDetach();
  }
  return TRUE;
}

bool LibraryStillInUse() {
  return InterlockedRead(&g_Transport.StoreUses) != 0;
}

}  // namespace tarnmail
