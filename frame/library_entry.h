// The library's entry point: process attach makes the global locks, process detach destroys
// them. Run by the shared object's load-time object (listeners/shared_object_entry.cc, which
// orders it around the listener registry); unit tests call it directly.
#pragma once

#include "platform/ce/types.h"

namespace tarnmail {

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

// TRUE for every reason.
BOOL LibraryMain(DWORD reason);

// A process that exits with the transport open still has the engine's threads running, and
// they would run on into what the exit destroys (the store's parts, the locks, the listener
// registry). This sets ProcessDetaching (export calls are refused from here on, retry loops
// and the engine give up), stops the engine within its bounded waits and gives export calls in
// progress the same bounded time. True when nothing of the library runs any more. Run by
// process detach, and at exit by an object StartEngine makes once the store's parts the
// engine uses exist, so that it runs before they are destroyed.
bool StopForProcessExit();

// After process detach: an engine or an export call still works (detach then left the locks
// alive, and the listener registry must stay as well).
bool LibraryStillInUse();

}  // namespace tarnmail
