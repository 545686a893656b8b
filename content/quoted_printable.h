// Quoted-printable decoding of a framed payload taken from raw MIME text, in place.
#pragma once

#include <cstddef>

#include "platform/ce/types.h"

namespace tarnmail {

// Decodes the bytes of [first, end) in place and returns the number of decoded bytes, written
// from first on (never beyond end). Escapes =XX become their byte, except =0A (written as the
// two characters backslash and n), =0D (dropped) and =00 (kept as its three characters); "="
// before CR LF or LF is a soft line break. A CR read as plain text is a hard line break and
// ends the payload with CR LF (or with nothing when it is the range's last byte). Bytes
// behind the output keep their old contents. 0 for a null or empty range.
std::size_t DecodeQuotedPrintable(BYTE* first, BYTE* end);

}  // namespace tarnmail
