// The device's state service, "ossvcs.dll": on operating-system version 4 the library asks it
// whether the device synchronises. Its export by ordinal 167 hands out the platform's
// IStateQuery; the synchronising state answers a 16-bit 1 while a synchronisation pass runs.
#pragma once

#include "platform/ce/state_query.h"
#include "platform/ce/sync_signals.h"
#include "platform/ce/types.h"

namespace device {

// The export: *query receives a new interface holding one reference.
HRESULT CreateStateQuery(void** query);

// Registers or removes "ossvcs.dll" with the loader.
bool RegisterStateService();
void UnregisterStateService();

// What the service answers for the synchronising state.
void SetSynchronizingState(bool synchronizing);
bool SynchronizingState();
// Interfaces handed out and not yet released.
long LiveStateQueries();
// Queries answered over the process's life.
std::uint64_t StateQueriesAnswered();

}  // namespace device
