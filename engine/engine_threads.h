// The engine's three worker threads, as Start creates them: the advise and its message loop
// (notifications to intake, engine/intake.h), the search timer (intake's SearchFolders), and
// the dispatch passes over both queues (delivery, engine/delivery.h). Each body initialises
// COM for its thread, runs its loop, gives back the thread's own reference and then its use of
// the store, and ends COM; the result is always 0.
#pragma once

#include "platform/ce/types.h"

namespace tarnmail {

// parameter is the NotificationEngine, with the reference Start took for the thread.
DWORD AdviseThread(void* parameter);
DWORD SearchThread(void* parameter);
DWORD DispatchThread(void* parameter);

}  // namespace tarnmail
