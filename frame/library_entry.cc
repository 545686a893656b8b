#include "frame/library_entry.h"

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
}

// Neither stops the engine nor closes the session: that is UninitializeTransport's work.
void ProcessDetach() {
  InterlockedExchange(&g_Transport.ProcessDetaching, 1);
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

BOOL LibraryMain(DWORD reason) {
  if (reason == DLL_PROCESS_ATTACH) {
    ProcessAttach();
  } else if (reason == DLL_PROCESS_DETACH) {
    ProcessDetach();
  }
  return TRUE;
}

}  // namespace tarnmail
