// Where an extracted payload lies, and in which form it was found.
#pragma once

#include "platform/ce/types.h"
#include "tarnmail.h"

namespace tarnmail {

// buffer is the whole property value that was read (a NewArray<BYTE> block the receiver frees
// with DeleteArray), null when there is no payload; offset and length are in bytes.
struct PayloadSpan {
  BYTE* buffer;
  ULONG offset;
  ULONG length;
};

// A set of flags; 0 is an 8-bit plain body or raw MIME text.
using PayloadKind = ULONG;
inline constexpr PayloadKind kPayloadWide = TARNMAIL_PAYLOAD_WIDE;  // a UTF-16 body
inline constexpr PayloadKind kPayloadHtml = TARNMAIL_PAYLOAD_HTML;  // an HTML body
inline constexpr PayloadKind kPayloadAttachment = TARNMAIL_PAYLOAD_ATTACHMENT;

}  // namespace tarnmail
