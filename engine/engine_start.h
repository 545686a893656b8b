// The engine's start and end as the rest of the library reaches them: the first listener
// registration starts it, ShutdownTransport and the process's exit end it. The frame, which
// may not look into engine/, declares the end it calls (frame/engine_release.h); this header
// gives it on with the start.
#pragma once

#include "frame/engine_release.h"
#include "platform/ce/types.h"

namespace tarnmail {

class NotificationEngine;

// Under TransportLock: E_FAIL without an open store; S_OK when the engine already runs;
// E_OUTOFMEMORY; otherwise the new engine's Start result (a failed engine is stopped and
// released again).
HRESULT StartEngine();

// StopAndReleaseEngine for an engine whose library reference the caller holds (a failed
// start): TransportState's Engine is cleared only when it is this engine.
bool StopAndReleaseEngine(NotificationEngine* engine);

}  // namespace tarnmail
