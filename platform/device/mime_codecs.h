// The transfer encodings of mail: base64, quoted-printable and encoded words in headers.
// Decoders are lenient and bounded by their input: anything they cannot read is kept or
// skipped, never trusted.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace device {

// 76 characters a line, lines ended by CR LF.
std::string Base64Encode(std::string_view bytes);
// Characters outside the alphabet are skipped; decoding stops at the first '='.
std::string Base64Decode(std::string_view text);

struct QuotedPrintableOptions {
  // Texts that a soft line break must not split (each shorter than a line): a reader that
  // searches the encoded text for them still finds them.
  std::vector<std::string> keepTogether;
};
// CR LF pairs become hard line breaks; a lone CR or LF is escaped, so any bytes survive.
std::string QuotedPrintableEncode(std::string_view bytes,
                                  const QuotedPrintableOptions& options = {});
std::string QuotedPrintableDecode(std::string_view text);

// A header value: plain when it is printable ASCII, else RFC 2047 "B" words in UTF-8.
// Lines are folded with CR LF and a blank; used is the length of the line in front of it
// ("Subject: ").
std::string EncodeHeaderText(std::string_view utf8, std::size_t used);
// Decodes "B" and "Q" encoded words into UTF-8; other text is kept as it stands.
std::string DecodeHeaderText(std::string_view value);

}  // namespace device
