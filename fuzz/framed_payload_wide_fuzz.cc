// FindFramedPayloadWide and its sized form against a naive search of the UTF-16 text. The first
// input byte chooses where the buffer starts (in code units, so odd 8-byte alignments come
// up); the remaining bytes, two at a time, are the code units.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "content/framed_payload.h"
#include "fuzz/support/check.h"

namespace {

constexpr std::u16string_view kStart = u"#043f945bde8c4c49a0cbe15d35abf0a4#";
constexpr std::u16string_view kEnd = u"#160d219e19fc456d87b41d34e93ddd35#";

// What the rules find in the text (up to its first zero unit): offset and length in bytes.
ULONG Naive(std::u16string_view text, ULONG* offset) {
  const std::size_t zero = text.find(u'\0');
  if (zero != std::u16string_view::npos) text = text.substr(0, zero);
  *offset = 0;
  const std::size_t start = text.find(kStart);
  const std::size_t end = start == std::u16string_view::npos ? start : text.find(kEnd, start);
  if (end == std::u16string_view::npos) return 0;
  *offset = static_cast<ULONG>(start * 2);
  return static_cast<ULONG>((end + kEnd.size() - start) * 2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t lead = data[0] & 15;
  const std::size_t units = (size - 1) / 2;

  std::unique_ptr<WCHAR[]> block(new WCHAR[lead + units + 1]);
  for (std::size_t i = 0; i < lead; ++i) block[i] = u'#';
  WCHAR* buffer = block.get() + lead;
  if (units != 0) std::memcpy(buffer, data + 1, units * sizeof(WCHAR));
  buffer[units] = 0;

  const std::u16string original(buffer, units + 1);
  std::size_t textLength = 0;
  while (original[textLength] != 0) ++textLength;
  const std::u16string_view view(original.data(), textLength);

  ULONG offset = 0xDEADBEEF;
  const ULONG found = tarnmail::FindFramedPayloadWide(buffer, &offset);
  ULONG expectedOffset = 0xDEADBEEF;
  FUZZ_CHECK(found == Naive(view, &expectedOffset));
  FUZZ_CHECK(offset == expectedOffset);
  // Nothing is written.
  FUZZ_CHECK(std::memcmp(buffer, original.data(), (units + 1) * sizeof(WCHAR)) == 0);

  // The sized form over the same units without a terminator, in a block of exactly their
  // size so that any read outside it is seen: the text still ends at the first zero unit.
  std::unique_ptr<WCHAR[]> exact(new WCHAR[units + (units == 0 ? 1 : 0)]);
  if (units != 0) std::memcpy(exact.get(), original.data(), units * sizeof(WCHAR));
  ULONG sizedOffset = 0xDEADBEEF;
  const ULONG sized = tarnmail::FindFramedPayloadWideSized(exact.get(), units, &sizedOffset);
  FUZZ_CHECK(sized == found);
  FUZZ_CHECK(sizedOffset == offset);
  return 0;
}
