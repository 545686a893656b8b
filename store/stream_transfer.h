// Whole-buffer stream transfers that continue after short reads and writes.
#pragma once

#include "platform/ce/com.h"

namespace tarnmail {

// Writes all length bytes, then commits once. The last failed write's result, else the
// commit's.
HRESULT WriteStreamAll(IStream* stream, const void* buffer, ULONG length);
// Reads up to length bytes; a shorter stream leaves the rest of the buffer as it was. The last
// read's result; the bytes read in *delivered where it is given.
HRESULT ReadStreamAll(IStream* stream, void* buffer, ULONG length, ULONG* delivered = nullptr);

}  // namespace tarnmail
