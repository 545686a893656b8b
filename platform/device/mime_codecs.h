// The encodings the device writes itself rather than through GMime, and GMime's decoders as the
// device's reader uses them. The device's quoted-printable keeps given texts (the payload
// markers) whole on one line, so that a reader that searches the encoded mail for them, as the
// library does, still finds them; its header text is exact where GMime's encoder is not (it
// takes literal text that looks like an encoded word for one).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace device {

struct QuotedPrintableOptions {
  // Texts that a soft line break must not split (each shorter than a line): a reader that
  // searches the encoded text for them still finds them.
  std::vector<std::string> keepTogether;
};
// Lines of at most 76 characters; CR LF pairs become hard line breaks; a lone CR or LF is
// escaped, so any bytes survive.
std::string QuotedPrintableEncode(std::string_view bytes,
                                  const QuotedPrintableOptions& options = {});

// A header value: plain when it is printable ASCII without "=?", else RFC 2047 "B" words in
// UTF-8. Lines are folded with CR LF and a blank; used is the length of the line in front of
// it ("Subject: ").
std::string EncodeHeaderText(std::string_view utf8, std::size_t used);

// Decodes "B" and "Q" encoded words into UTF-8; other text is kept as it stands. The device's
// own, in one pass whatever the header holds: GMime's decoder (3.2) drops the text of a word
// that follows a padded "B" word of the same charset ("=?UTF-8?B?w6l0w6k=?= =?UTF-8?B?IMOg?="
// reads as "\u00e9t\u00e9", not "\u00e9t\u00e9 \u00e0"), and in its lenient mode takes time
// quadratic in the length of "=?a?b?c" repeated.
std::string DecodeHeaderText(std::string_view value);
// Characters outside the alphabet are skipped; decoding stops at the first '='.
std::string Base64Decode(std::string_view text);
// GMime's decoder, the one the reader decodes bodies with.
std::string QuotedPrintableDecode(std::string_view text);

}  // namespace device
