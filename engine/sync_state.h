// Whether the device is synchronising with its server: the registry road, and the state road
// through the system library "ossvcs.dll" (on operating-system major version 4). The engine's
// IsSyncBusy and LoadStateQuery (sync_state.cc) use these names; the interface is the
// platform's (platform/ce/state_query.h).
#pragma once

#include "platform/ce/state_query.h"
#include "platform/ce/sync_signals.h"
#include "platform/ce/types.h"

namespace tarnmail {}  // namespace tarnmail
