// The engine's part of ShutdownTransport, defined by the engine: takes TransportState's
// Engine (under the lock its readers take), stops the engine (ending its advise on the
// session) and releases the library's reference, waiting for the engine's threads within the
// bounded waits, and for none of them when called on one of them. True when none of the
// engine's threads runs any more (or there was none); false when one still does.
#pragma once

namespace tarnmail {

bool StopAndReleaseEngine();

}  // namespace tarnmail
