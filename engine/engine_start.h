// The engine's start and end as the rest of the library reaches them: the first listener
// registration starts it, ShutdownTransport ends it (StopAndReleaseEngine, declared where the
// frame calls it).
#pragma once

#include "frame/engine_release.h"
#include "platform/ce/types.h"

namespace tarnmail {

// Under TransportLock: E_FAIL without an open store; S_OK when the engine already runs;
// E_OUTOFMEMORY; otherwise the new engine's Start result (a failed engine is stopped and
// released again).
HRESULT StartEngine();

}  // namespace tarnmail
