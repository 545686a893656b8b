// The engine's part of ShutdownTransport, defined by the engine: clears TransportState's
// Engine (under the lock its readers take), stops the engine (ending its advise on the
// session) and releases the library's reference, waiting for the engine's threads.
#pragma once

namespace tarnmail {

class NotificationEngine;

void StopAndReleaseEngine(NotificationEngine* engine);

}  // namespace tarnmail
