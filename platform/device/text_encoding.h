// Conversions between the store's UTF-16 text and the 8-bit charsets mail carries. Malformed
// input never fails: each bad sequence becomes U+FFFD, so hostile mail cannot stop an import.
#pragma once

#include <string>
#include <string_view>

namespace device {

std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);
std::u16string Latin1ToUtf16(std::string_view text);
// UTF-16 code units as little-endian bytes, and back (an odd last byte is dropped).
std::string Utf16ToBytes(std::u16string_view text);
std::u16string BytesToUtf16(std::string_view bytes);

// Text in a MIME charset (lower case: "utf-8", "us-ascii", "iso-8859-1", "utf-16le",
// "utf-16be", "utf-16"); unknown charsets are read as UTF-8.
std::u16string DecodeCharset(std::string_view bytes, std::string_view charset);
bool IsUtf16Charset(std::string_view charset);

// ASCII case-insensitive comparison and folding, as mail header names need.
bool EqualsNoCase(std::string_view a, std::string_view b);
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
std::string LowerAscii(std::string_view text);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

}  // namespace device
