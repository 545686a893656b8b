// The reference-counted store session. The exports InitializeTransport and
// UninitializeTransport are declared in the public header.
#pragma once

#include "tarnmail.h"

namespace tarnmail {

// Tears down the engine, the special-folder cache, the store, the session and MAPI, in that
// order. Run by a failed initialisation and by the UninitializeTransport that reaches 0.
void ShutdownTransport();

}  // namespace tarnmail
