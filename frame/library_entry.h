// The library's entry point: process attach makes the global locks, process detach destroys
// them. Run by the shared object's load-time object (shared_object_entry.cc); unit tests call
// it directly.
#pragma once

#include "platform/ce/types.h"

namespace tarnmail {

inline constexpr DWORD DLL_PROCESS_DETACH = 0;
inline constexpr DWORD DLL_PROCESS_ATTACH = 1;
inline constexpr DWORD DLL_THREAD_ATTACH = 2;
inline constexpr DWORD DLL_THREAD_DETACH = 3;

// TRUE for every reason.
BOOL LibraryMain(DWORD reason);

// After process detach: an engine or an export call still works (detach then left the locks
// alive, and the listener registry must stay as well).
bool LibraryStillInUse();

}  // namespace tarnmail
