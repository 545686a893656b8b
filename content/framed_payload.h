// The payload framed by two marker strings inside a message body.
#pragma once

#include <cstddef>

#include "platform/ce/types.h"

namespace tarnmail {

inline constexpr std::size_t kPayloadMarkerLength = 34;  // characters of either marker
inline constexpr char PayloadStartMarker[] = "#043f945bde8c4c49a0cbe15d35abf0a4#";
inline constexpr char PayloadEndMarker[] = "#160d219e19fc456d87b41d34e93ddd35#";
inline constexpr WCHAR PayloadStartMarkerWide[] = u"#043f945bde8c4c49a0cbe15d35abf0a4#";
inline constexpr WCHAR PayloadEndMarkerWide[] = u"#160d219e19fc456d87b41d34e93ddd35#";
inline constexpr char QuotedPrintableHeader[] = "Content-Transfer-Encoding: quoted-printable";

// In a zero-terminated 8-bit buffer: the range from the first start marker through the first
// end marker at or behind it. Returns its length in bytes and its offset in *offset, or 0
// when a marker is missing (*offset is then 0). With decodeAllowed and the quoted-printable
// header in the text in front of the start marker, the range is decoded in place and the
// decoded length is returned.
ULONG FindFramedPayload(BYTE* buffer, ULONG* offset, BOOL decodeAllowed);

// The same in a buffer of bytes bytes whose text ends at its first zero, or with the buffer.
// Reads nothing outside the buffer; the extraction knows its buffers' sizes.
ULONG FindFramedPayloadSized(BYTE* buffer, std::size_t bytes, ULONG* offset, BOOL decodeAllowed);

// The same in a zero-terminated UTF-16 buffer, without decoding. The markers are found only
// on code-unit boundaries; offset and length are in bytes. The scan reads aligned blocks,
// which may reach behind the terminator but never into another page.
ULONG FindFramedPayloadWide(const WCHAR* buffer, ULONG* offset);

// The same in a buffer of units code units whose text ends at the first zero unit, or with
// the buffer. Reads nothing outside the buffer; the extraction knows its buffers' sizes.
ULONG FindFramedPayloadWideSized(const WCHAR* buffer, std::size_t units, ULONG* offset);

// TRUE when the header line text occurs within the first count bytes of buffer.
BOOL HasQuotedPrintableHeader(const BYTE* buffer, std::size_t count);

}  // namespace tarnmail
