// The transport's six named properties in PS_MAPI.
#pragma once

#include "frame/transport_state.h"
#include "platform/mapi/mapi.h"

namespace tarnmail {

// Names and the types OR-ed onto the store's tags, in NamedProp order.
extern const WCHAR* const kNamedPropNames[kNamedPropCount];
extern const ULONG kNamedPropTypes[kNamedPropCount];

// Fills tags[0..5] from the store (creating missing names). E_FAIL while the store is not
// open, E_OUTOFMEMORY when the name records cannot be made, else the store call's result.
// tags is left untouched when the call fails.
HRESULT RegisterNamedProps(ULONG* tags);

}  // namespace tarnmail
