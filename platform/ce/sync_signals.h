// How the device's synchronisation service is known to the programs beside it: the window
// that takes its "synchronise now" message, the registry value that says a pass runs, and the
// state-service ids (state_query.h) that say the same on operating-system version 4. The
// service and the programs that watch it share these names.
#pragma once

#include "platform/ce/types.h"

// The service's top-level window (any title) and the message that asks it for a pass; both
// message parameters are 0.
inline constexpr WCHAR kSyncWindowClass[] = u"Cradlelink";
inline constexpr UINT kSyncWindowMessage = 0x80D9;

// Under HKEY_LOCAL_MACHINE: REG_DWORD 1 while a pass runs.
inline constexpr WCHAR kSyncStateKey[] = u"System\\State\\Cradlelink";
inline constexpr WCHAR kSyncStateValue[] = u"Synchronizing";

// The state the service keeps for the same, on version 4.20 and on other 4.x versions.
inline constexpr ULONG kSyncStateId420 = 0x00240013;
inline constexpr ULONG kSyncStateId4x = 0x002B0013;
