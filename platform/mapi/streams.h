// Streams on a property. A stream reads the value it was opened on and its own writes; every
// write goes straight through to the property (there is nothing to save).
#pragma once

#include <vector>

#include "platform/mapi/store_model.h"

namespace mapi::detail {

IStream* CreatePropertyStream(ObjectId node, ULONG tag, std::vector<BYTE> content, bool writable);

}  // namespace mapi::detail
