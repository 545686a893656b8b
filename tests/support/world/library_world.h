// The library side of a world, for code that links the library's core: attach as the shared
// object's load does, detach leaving nothing behind, and objects opened through the library's
// own session. Built on store_world.h.
#pragma once

#include <vector>

#include "platform/mapi/mapi.h"

namespace tarnmail::world {

// The listener registry first when asked (as the shared object's load makes it), then process
// attach.
void AttachLibrary(bool constructRegistry);
// Shuts the transport down if anything of it is open (stopping an engine that runs), clears
// the transport's init count and named tags, then process detach. The registry stays.
void DetachLibrary();

// Opens the entry id through the library's session with MAPI_MODIFY. Null without a session,
// on failure, or when the object is not of expectedType (0: any type; a wrong one is
// released). *result and *type, when given, receive what OpenEntry answered.
IUnknown* OpenThroughLibrary(const std::vector<BYTE>& entryId, ULONG expectedType,
                             HRESULT* result = nullptr, ULONG* type = nullptr);

}  // namespace tarnmail::world
