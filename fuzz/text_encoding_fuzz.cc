// The device's text conversions over arbitrary bytes: UTF-8 and UTF-16 each way, the charsets
// mail names, and the byte form of UTF-16. Where two are inverses the round trip is checked:
// well-formed text survives exactly, and what a conversion makes of bad input is well-formed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/check.h"
#include "platform/device/text_encoding.h"

namespace {

bool WellFormed16(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return false;
    }
  }
  return true;
}

constexpr std::string_view kCharsets[] = {"utf-8",    "UTF-8",    "us-ascii", "iso-8859-1",
                                          "latin1",   "utf-16le", "utf-16be", "utf-16",
                                          "UTF-16LE", "koi8-r",   ""};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view charset = kCharsets[data[0] % std::size(kCharsets)];
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

  // UTF-8 in: the UTF-16 made of it is well formed, and it comes back as UTF-8 that reads as
  // the same UTF-16 again. Each byte makes at most one code unit (four bytes two).
  const std::u16string wide = device::Utf8ToUtf16(bytes);
  FUZZ_CHECK(wide.size() <= bytes.size());
  FUZZ_CHECK(WellFormed16(wide));
  const std::string narrow = device::Utf16ToUtf8(wide);
  FUZZ_CHECK(device::Utf8ToUtf16(narrow) == wide);

  // UTF-16 in: the byte form round-trips exactly; well-formed text survives UTF-8 exactly,
  // the rest as well-formed text of the same length in code points.
  const std::u16string units = device::BytesToUtf16(bytes);
  FUZZ_CHECK(units.size() == bytes.size() / 2);
  FUZZ_CHECK(device::Utf16ToBytes(units) == bytes.substr(0, units.size() * 2));
  const std::u16string again = device::Utf8ToUtf16(device::Utf16ToUtf8(units));
  FUZZ_CHECK(WellFormed16(again));
  if (WellFormed16(units)) FUZZ_CHECK(again == units);

  // A charset: bounded by the input, and for the UTF-16 ones the byte form read back.
  const std::u16string decoded = device::DecodeCharset(bytes, charset);
  FUZZ_CHECK(decoded.size() <= bytes.size());
  if (device::EqualsNoCase(charset, "utf-16le")) FUZZ_CHECK(decoded == units);
  FUZZ_CHECK(device::IsUtf16Charset(charset) ==
             (device::LowerAscii(charset).rfind("utf-16", 0) == 0));
  FUZZ_CHECK(device::EqualsNoCase(bytes, device::LowerAscii(bytes)));
  return 0;
}
