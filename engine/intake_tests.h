// The two tests intake (engine/intake.h) applies to every message it sees, by subject and by
// class; the fuzz target checks them against their rules.
#pragma once

#include "platform/ce/types.h"

namespace tarnmail {

// "SM:" must be the subject's first occurrence of it, at its very start (case-sensitive).
bool HasTransportSubject(const WCHAR* subject);
// One of the two whole classes, without regard to case; a longer class does not qualify.
bool HasTransportClass(const WCHAR* messageClass);

}  // namespace tarnmail
