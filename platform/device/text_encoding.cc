/*
 * Converts text between UTF-16, UTF-8, Latin-1 and raw bytes, and compares ASCII text without
 * regard to case. Malformed input doesn't make a conversion fail: bad sequences become U+FFFD and
 * an odd last byte of UTF-16 is dropped. DecodeCharset chooses the converter by charset name. Case
 * folding touches A to Z alone, so results don't depend on the locale.
 */
#include "platform/device/text_encoding.h"

#include <cstdint>

namespace device {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects a code point up to 0x10FFFF that is no surrogate, as Utf16ToUtf8 ensures. U+20AC takes
// the three-byte branch and gives E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Above 0xFFFF a surrogate pair is written: U+1F600 less 0x10000 is 0xF600, which gives D83D and
// DE00.
void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
  }
}

char FoldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
char16_t FoldAscii16(char16_t c) {
  return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate counts only with a low one after it: D83D DE00 becomes 0x10000 + 0xF400 +
    // 0x200 = U+1F600, and the extra step skips the second unit. A lone surrogate is replaced by
    // itself, and the next unit is read normally.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    AppendUtf8(out, c);
  }
  return out;
}

std::u16string Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t c = 0;
    // The smallest value that needs this length. It rejects overlong forms: C0 80 decodes to 0,
    // below 0x80, and becomes one U+FFFD.
    char32_t minimum = 0;
    if (b < 0x80) {
      out += static_cast<char16_t>(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      length = 2, c = b & 0x1F, minimum = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      length = 3, c = b & 0x0F, minimum = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      length = 4, c = b & 0x07, minimum = 0x10000;
    } else {
      // A stray continuation byte, or one from F8 up, costs one replacement and one byte.
      out += static_cast<char16_t>(kReplacement);
      ++i;
      continue;
    }
    std::size_t taken = 1;
    // Stops at the first byte that is no continuation, so that byte is not swallowed: E2 82 41
    // gives U+FFFD and then "A".
    while (taken < length && i + taken < text.size() &&
           (static_cast<unsigned char>(text[i + taken]) & 0xC0) == 0x80) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + taken]) & 0x3F);
      ++taken;
    }
    if (taken < length || c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      c = kReplacement;
    }
    AppendUtf16(out, c);
    i += taken;
  }
  return out;
}

std::u16string Latin1ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // The unsigned step matters where char is signed: byte E9 would otherwise widen to FFE9 instead
  // of U+00E9.
  for (char c : text) out += static_cast<char16_t>(static_cast<unsigned char>(c));
  return out;
}

// Low byte first on any host and without a byte-order mark: U+20AC becomes AC 20. BytesToUtf16
// reverses it.
std::string Utf16ToBytes(std::u16string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char16_t c : text) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::u16string BytesToUtf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size() / 2);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                 (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return out;
}

bool IsUtf16Charset(std::string_view charset) {
  return EqualsNoCase(charset, "utf-16") || EqualsNoCase(charset, "utf-16le") ||
         EqualsNoCase(charset, "utf-16be");
}

std::u16string DecodeCharset(std::string_view bytes, std::string_view charset) {
  if (EqualsNoCase(charset, "utf-16le")) return BytesToUtf16(bytes);
  if (EqualsNoCase(charset, "utf-16be") || EqualsNoCase(charset, "utf-16")) {
    // "utf-16" honours a byte-order mark and is big-endian without one.
    bool little = false;
    // FF FE 41 00 and FE FF 00 41 both decode to "A". Under the explicit names "utf-16le" and
    // "utf-16be" a leading mark is kept as U+FEFF.
    if (EqualsNoCase(charset, "utf-16") && bytes.size() >= 2) {
      const auto b0 = static_cast<unsigned char>(bytes[0]);
      const auto b1 = static_cast<unsigned char>(bytes[1]);
      if ((b0 == 0xFF && b1 == 0xFE) || (b0 == 0xFE && b1 == 0xFF)) {
        little = b0 == 0xFF;
        bytes.remove_prefix(2);
      }
    }
    if (little) return BytesToUtf16(bytes);
    std::u16string out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
      out += static_cast<char16_t>((static_cast<unsigned char>(bytes[i]) << 8) |
                                   static_cast<unsigned char>(bytes[i + 1]));
    }
    return out;
  }
  if (EqualsNoCase(charset, "iso-8859-1") || EqualsNoCase(charset, "latin1")) {
    return Latin1ToUtf16(bytes);
  }
  // Any other charset name, an empty one included, is read as UTF-8.
  return Utf8ToUtf16(bytes);
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
  }
  return true;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldAscii16(a[i]) != FoldAscii16(b[i])) return false;
  }
  return true;
}

// Bytes above 0x7F pass unchanged, so UTF-8 sequences stay intact.
std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = FoldAscii(c);
  return out;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  // The length test comes first so that a short text fails at once; an empty prefix matches any
  // text.
  return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

}  // namespace device
