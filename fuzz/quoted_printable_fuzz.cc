// DecodeQuotedPrintable against the plain reference model, every one of its implementations
// (the AVX-512 one where the CPU has it): same output, nothing written behind the decoded bytes or
// beyond the range, nothing read outside it. Short inputs are also repeated to a few KiB so
// that the block paths see them in every position.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "content/quoted_printable.h"
#include "content/quoted_printable_paths.h"
#include "fuzz/support/check.h"
#include "fuzz/support/qp_model.h"

namespace {

constexpr std::size_t kGuard = 16;

using Decoder = std::size_t (*)(BYTE*, BYTE*);

void CheckDecode(Decoder decode, const std::uint8_t* data, std::size_t size, std::size_t lead) {
  const std::string expected = tarnmail::fuzz::ReferenceDecode(data, size);
  // The range sits lead bytes into a block with a guard behind it: the exact-size case lets
  // ASan see any read past the end, the guarded one any write past it.
  const std::size_t total = lead + size + (lead == 0 ? 0 : kGuard);
  std::unique_ptr<std::uint8_t[]> block(new std::uint8_t[total == 0 ? 1 : total]);
  std::memset(block.get(), 0xA5, total);
  std::uint8_t* first = block.get() + lead;
  if (size != 0) std::memcpy(first, data, size);
  const std::size_t n = decode(first, first + size);
  FUZZ_CHECK(n <= size);
  FUZZ_CHECK(n == expected.size());
  FUZZ_CHECK(std::memcmp(first, expected.data(), n) == 0);
  // The bytes behind the output keep their old contents.
  FUZZ_CHECK(size == 0 || std::memcmp(first + n, data + n, size - n) == 0);
  for (std::size_t i = 0; i < lead; ++i) FUZZ_CHECK(block[i] == 0xA5);
  for (std::size_t i = lead + size; i < total; ++i) FUZZ_CHECK(block[i] == 0xA5);
}

void CheckAll(const std::uint8_t* data, std::size_t size) {
  static const bool avx512 = tarnmail::qp::HasAvx512();
  for (Decoder decode :
       {tarnmail::qp::DecodePortable, tarnmail::qp::DecodeWordwise, tarnmail::qp::DecodeAvx512}) {
    if (decode == tarnmail::qp::DecodeAvx512 && !avx512) continue;
    CheckDecode(decode, data, size, 0);
    CheckDecode(decode, data, size, 1 + size % 15);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  CheckAll(data, size);
  if (size != 0 && size < 128) {
    std::string repeated;
    while (repeated.size() < 4096) repeated.append(reinterpret_cast<const char*>(data), size);
    CheckAll(reinterpret_cast<const std::uint8_t*>(repeated.data()), repeated.size());
  }
  return 0;
}
