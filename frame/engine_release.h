// The engine's part of ShutdownTransport, defined by the engine: stops the engine (ending its
// advise on the session) and releases the library's reference, whose destruction waits for
// the engine's threads.
#pragma once

namespace tarnmail {

class NotificationEngine;

void StopAndReleaseEngine(NotificationEngine* engine);

}  // namespace tarnmail
