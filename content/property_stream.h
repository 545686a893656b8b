// Reading a whole binary or string property through a stream into one buffer.
#pragma once

#include <cstdint>

#include "platform/mapi/mapi.h"

namespace tarnmail {

// The buffer for a property of size bytes: rounded up to even, plus two zero bytes, so that it
// is a zero-terminated 8-bit and UTF-16 string. Computed in 64 bits: 0xFFFFFFFE needs 2^32.
std::uint64_t PropertyBufferSize(std::uint64_t size);

// Opens the property as a stream and reads it whole into a NewArray<BYTE> block of
// PropertyBufferSize(size) bytes, zero behind the data; *size is the size the stream reported.
// A size of 0, 0xFFFFFFFF or above 32 bits is refused with E_FAIL; E_OUTOFMEMORY when the
// block cannot be had. A store that opens no stream gives its success and no buffer. The
// buffer is null on every path but a read that did not fail.
HRESULT ReadPropertyStream(IMAPIProp* object, ULONG tag, BYTE** buffer, ULONG* size);

}  // namespace tarnmail
