// The device's transfer encodings over arbitrary input: its header text with encoded words,
// its quoted-printable encoder read back by GMime's decoder (the reader's), and the base64 of
// encoded words. Each decoder is bounded by its input (three bytes of UTF-8 at most for a byte
// it reads: a replaced bad sequence); each encoder's output reads back as exactly what it was
// given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/check.h"
#include "platform/device/mime_codecs.h"

namespace {

std::string Unfold(std::string text) {
  for (std::size_t at; (at = text.find("\r\n")) != std::string::npos;) text.erase(at, 2);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  FUZZ_CHECK(device::DecodeHeaderText(text).size() <= 3 * text.size());
  FUZZ_CHECK(device::QuotedPrintableDecode(text).size() <= text.size());
  FUZZ_CHECK(device::Base64Decode(text).size() <= text.size());

  // Round trips: any bytes through header text (folded lines unfolded, as a reader does),
  // quoted-printable (with a text that a soft break must not split) and base64.
  const std::string header = device::EncodeHeaderText(text, mode % 80);
  FUZZ_CHECK(device::DecodeHeaderText(Unfold(header)) == text);
  device::QuotedPrintableOptions options;
  if ((mode & 0x80) != 0 && text.size() > 4) options.keepTogether.emplace_back(text.substr(1, 3));
  options.keepTogether.emplace_back("#043f945bde8c4c49a0cbe15d35abf0a4#");
  const std::string qp = device::QuotedPrintableEncode(text, options);
  FUZZ_CHECK(device::QuotedPrintableDecode(qp) == text);
  std::size_t line = 0;
  for (std::size_t i = 0; i < qp.size(); ++i) {
    line = qp[i] == '\n' ? 0 : line + 1;
    FUZZ_CHECK(line <= 77);  // 76 characters and the CR
  }
  return 0;
}
