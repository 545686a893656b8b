// FindFramedPayload (and HasQuotedPrintableHeader, and the in-place decoding it may do)
// against a naive search of the zero-terminated text; then every scan path this CPU runs, in
// the terminated and the sized form, against that result. The first input byte chooses
// whether decoding is allowed and where the buffer starts; the rest is the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "content/framed_payload.h"
#include "content/marker_scan_paths.h"
#include "fuzz/support/check.h"
#include "fuzz/support/qp_model.h"

namespace {

constexpr std::string_view kStart = "#043f945bde8c4c49a0cbe15d35abf0a4#";
constexpr std::string_view kEnd = "#160d219e19fc456d87b41d34e93ddd35#";
constexpr std::string_view kHeader = "Content-Transfer-Encoding: quoted-printable";

// Each path the CPU runs, in both forms, on copies of the original text: the same length,
// offset and bytes afterwards as the checked search gave.
void CheckEveryPath(const std::string& original, std::size_t length, BOOL decode, ULONG found,
                    ULONG offset, const std::uint8_t* after) {
  namespace scan = tarnmail::scan;
  static const bool avx2 = scan::HasAvx2();
  static const bool avx512 = scan::HasAvx512();
  const scan::Scanner paths[] = {scan::Fallback(), scan::Avx2(), scan::Avx512()};
  const bool available[] = {true, avx2, avx512};
  for (int i = 0; i < 3; ++i) {
    if (!available[i]) continue;
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[length + 1]);
    std::memcpy(copy.get(), original.data(), length + 1);
    ULONG at = 0xDEADBEEF;
    FUZZ_CHECK(scan::FindFramedPayloadWith(paths[i], copy.get(), &at, decode) == found);
    FUZZ_CHECK(at == offset);
    FUZZ_CHECK(std::memcmp(copy.get(), after, length + 1) == 0);
    // Exactly the text's bytes, no terminator: the sized form must not read behind them.
    std::unique_ptr<std::uint8_t[]> sized(new std::uint8_t[length == 0 ? 1 : length]);
    if (length != 0) std::memcpy(sized.get(), original.data(), length);
    at = 0xDEADBEEF;
    FUZZ_CHECK(scan::FindFramedPayloadSizedWith(paths[i], sized.get(), length, &at, decode) ==
               found);
    FUZZ_CHECK(at == offset);
    FUZZ_CHECK(length == 0 || std::memcmp(sized.get(), after, length) == 0);
  }
}

bool NaiveHasHeader(const std::uint8_t* text, std::size_t count) {
  if (count < kHeader.size()) return false;
  for (std::size_t i = 0; i + kHeader.size() <= count; ++i) {
    if (std::memcmp(text + i, kHeader.data(), kHeader.size()) == 0) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool decode = (data[0] & 1) != 0;
  const std::size_t lead = (data[0] >> 1) & 7;
  const std::uint8_t* text = data + 1;
  const std::size_t length = size - 1;

  // The text, its terminator and nothing more, lead bytes into the block.
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[lead + length + 1]);
  std::memset(block.get(), '#', lead);
  std::uint8_t* buffer = block.get() + lead;
  if (length != 0) std::memcpy(buffer, text, length);
  buffer[length] = 0;

  const std::string original(reinterpret_cast<const char*>(buffer), length + 1);
  const std::string_view view(original.data(), std::strlen(original.data()));

  // The header check on its own, over counts that reach into the zero bytes too.
  const std::size_t count = length == 0 ? 0 : text[0] % (length + 1);
  FUZZ_CHECK(tarnmail::HasQuotedPrintableHeader(buffer, count) ==
             (NaiveHasHeader(buffer, count) ? 1 : 0));
  FUZZ_CHECK(tarnmail::HasQuotedPrintableHeader(buffer, 0) == 0);

  ULONG offset = 0xDEADBEEF;
  const ULONG found = tarnmail::FindFramedPayload(buffer, &offset, decode ? TRUE : FALSE);

  const std::size_t start = view.find(kStart);
  const std::size_t end = start == std::string_view::npos ? start : view.find(kEnd, start);
  CheckEveryPath(original, length, decode ? TRUE : FALSE, found, offset, buffer);
  if (end == std::string_view::npos) {
    FUZZ_CHECK(found == 0);
    FUZZ_CHECK(offset == 0);
    FUZZ_CHECK(std::memcmp(buffer, original.data(), length + 1) == 0);
    return 0;
  }
  const std::size_t stop = end + kEnd.size();
  FUZZ_CHECK(offset == start);
  if (decode && start != 0 && NaiveHasHeader(buffer, start)) {
    const std::string expected = tarnmail::fuzz::ReferenceDecode(
        reinterpret_cast<const std::uint8_t*>(original.data()) + start, stop - start);
    FUZZ_CHECK(found == expected.size());
    FUZZ_CHECK(std::memcmp(buffer + start, expected.data(), expected.size()) == 0);
    // Only the decoded bytes changed.
    FUZZ_CHECK(std::memcmp(buffer, original.data(), start) == 0);
    const std::size_t behind = start + expected.size();
    FUZZ_CHECK(std::memcmp(buffer + behind, original.data() + behind, length + 1 - behind) == 0);
  } else {
    FUZZ_CHECK(found == stop - start);
    FUZZ_CHECK(std::memcmp(buffer, original.data(), length + 1) == 0);
  }
  for (std::size_t i = 0; i < lead; ++i) FUZZ_CHECK(block[i] == '#');
  return 0;
}
