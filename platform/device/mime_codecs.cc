#include "platform/device/mime_codecs.h"

#include <algorithm>

#include "platform/device/text_encoding.h"

#include "platform/device/mime_gmime.h"

namespace device {
namespace {

constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kHex[] = "0123456789ABCDEF";
constexpr std::size_t kLineLimit = 76;

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

// Base64 of bytes without line breaks.
std::string Base64Plain(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += kBase64Alphabet[(v >> 6) & 63];
    out += kBase64Alphabet[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kBase64Alphabet[(v >> 18) & 63];
    out += kBase64Alphabet[(v >> 12) & 63];
    out += rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// "Q" words: '_' is a blank, "=XX" a byte.
std::string DecodeQWord(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '_') {
      out += ' ';
    } else if (text[i] == '=' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The next occurrence of a needle at or after a position, remembered: the header decoder asks
// for positions that only grow, so each search resumes where the last one ended and a header
// is searched once in all, not once per encoded word that starts in it.
class NextFinder {
 public:
  NextFinder(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}
  // The first occurrence at or after from, or npos. The last answer holds for every position
  // from the one asked then up to that answer.
  std::size_t From(std::size_t from) {
    if (!known_ || from < asked_ || (found_ != std::string_view::npos && from > found_)) {
      found_ = needle_.size() == 1 ? text_.find(needle_[0], from) : FindPair(from);
      known_ = true;
    }
    asked_ = from;
    return found_;
  }

 private:
  // A needle of two characters, compared in place: the library's search stops at each
  // occurrence of the first one, and header text made of "?" has one every other byte.
  std::size_t FindPair(std::size_t from) const {
    for (std::size_t i = from; i + 1 < text_.size(); ++i) {
      if (text_[i] == needle_[0] && text_[i + 1] == needle_[1]) return i;
    }
    return std::string_view::npos;
  }

  std::string_view text_;
  std::string_view needle_;
  bool known_ = false;
  std::size_t asked_ = 0;
  std::size_t found_ = 0;
};

// The first blank, tab, CR or LF at or after from, or npos; each kind has its own finder.
struct WhiteFinders {
  explicit WhiteFinders(std::string_view value)
      : space(value, " "), tab(value, "\t"), cr(value, "\r"), lf(value, "\n") {}
  std::size_t From(std::size_t from) {
    return std::min({space.From(from), tab.From(from), cr.From(from), lf.From(from)});
  }
  NextFinder space;
  NextFinder tab;
  NextFinder cr;
  NextFinder lf;
};

struct HeaderScan {
  explicit HeaderScan(std::string_view v) : value(v), question(v, "?"), close(v, "?="), white(v) {}
  std::string_view value;
  NextFinder question;
  NextFinder close;
  WhiteFinders white;
};

// One "=?charset?enc?text?=" at position at of the value; its length, or 0 when there is none.
std::size_t ParseEncodedWord(HeaderScan& scan, std::size_t at, std::string* decoded) {
  const std::string_view value = scan.value;
  if (value.size() - at < 8 || value[at] != '=' || value[at + 1] != '?') return 0;
  const std::size_t q1 = scan.question.From(at + 2);
  if (q1 == std::string_view::npos || q1 + 2 >= value.size() || value[q1 + 2] != '?') return 0;
  const char encoding = value[q1 + 1];
  const bool base64 = encoding == 'B' || encoding == 'b';
  if (!base64 && encoding != 'Q' && encoding != 'q') return 0;
  const std::size_t end = scan.close.From(q1 + 3);
  if (end == std::string_view::npos) return 0;
  // The text holds no white space.
  const std::size_t white = scan.white.From(q1 + 3);
  if (white != std::string_view::npos && white < end) return 0;
  std::string_view charset = value.substr(at + 2, q1 - at - 2);
  // RFC 2231 language suffix: "utf-8*en".
  charset = charset.substr(0, charset.find('*'));
  const std::string_view text = value.substr(q1 + 3, end - q1 - 3);
  std::string bytes = base64 ? Base64Decode(text) : DecodeQWord(text);
  *decoded = EqualsNoCase(charset, "utf-8") || EqualsNoCase(charset, "us-ascii")
                 ? std::move(bytes)
                 : Utf16ToUtf8(DecodeCharset(bytes, charset));
  return end + 2 - at;
}

}  // namespace

std::string QuotedPrintableEncode(std::string_view bytes, const QuotedPrintableOptions& options) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  std::size_t lineLength = 0;
  // Keeps one more column free for the '=' of a soft break.
  auto put = [&](std::string_view unit) {
    if (lineLength > 0 && lineLength + unit.size() > kLineLimit - 1) {
      out += "=\r\n";
      lineLength = 0;
    }
    out += unit;
    lineLength += unit.size();
  };
  std::size_t i = 0;
  while (i < bytes.size()) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      out += "\r\n";
      lineLength = 0;
      i += 2;
      continue;
    }
    bool kept = false;
    for (const std::string& keep : options.keepTogether) {
      if (keep.empty() || keep.size() >= kLineLimit - 1 || bytes.substr(i, keep.size()) != keep) {
        continue;
      }
      const bool literal = std::all_of(keep.begin(), keep.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 33 && b <= 126 && b != '=';
      });
      if (!literal) continue;
      put(keep);
      i += keep.size();
      kept = true;
      break;
    }
    if (kept) continue;
    const auto b = static_cast<unsigned char>(bytes[i]);
    const bool lineEnds = i + 1 == bytes.size() ||
                          (bytes[i + 1] == '\r' && i + 2 < bytes.size() && bytes[i + 2] == '\n');
    if ((b >= 33 && b <= 126 && b != '=') || (IsBlank(static_cast<char>(b)) && !lineEnds)) {
      put(std::string_view(&bytes[i], 1));
    } else {
      const char escape[3] = {'=', kHex[b >> 4], kHex[b & 15]};
      put(std::string_view(escape, 3));
    }
    ++i;
  }
  return out;
}

std::string EncodeHeaderText(std::string_view utf8, std::size_t used) {
  bool plain = utf8.find("=?") == std::string_view::npos;
  for (char c : utf8) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) plain = false;
  }
  std::string out;
  if (plain) {
    // Fold at blanks once a line grows past 78 characters.
    std::size_t lineLength = used;
    std::size_t i = 0;
    while (i < utf8.size()) {
      std::size_t next = utf8.find(' ', i + 1);
      if (next == std::string_view::npos) next = utf8.size();
      const std::string_view word = utf8.substr(i, next - i);
      if (lineLength + word.size() > 78 && i > 0 && word[0] == ' ') {
        out += "\r\n";
        lineLength = 0;
      }
      out += word;
      lineLength += word.size();
      i = next;
    }
    return out;
  }
  // Each word carries at most 39 bytes (52 base64 characters), cut between characters, so
  // that a folded line stays within 76 characters.
  constexpr std::size_t kWordBytes = 39;
  std::size_t i = 0;
  bool first = true;
  while (i < utf8.size() || first) {
    std::size_t end = std::min(utf8.size(), i + kWordBytes);
    while (end < utf8.size() && end > i && (static_cast<unsigned char>(utf8[end]) & 0xC0) == 0x80) {
      --end;
    }
    if (end == i) end = std::min(utf8.size(), i + kWordBytes);
    if (!first) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64Plain(utf8.substr(i, end - i)) + "?=";
    first = false;
    i = end;
    if (utf8.empty()) break;
  }
  return out;
}

std::string QuotedPrintableDecode(std::string_view text) {
  return DecodeTransfer(text, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
}

std::string Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    const int v = Base64Value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xFF);
    }
  }
  return out;
}

std::string DecodeHeaderText(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  HeaderScan scan(value);
  std::size_t i = 0;
  bool afterWord = false;
  std::string decoded;
  while (i < value.size()) {
    const std::size_t length = ParseEncodedWord(scan, i, &decoded);
    if (length > 0) {
      out += decoded;
      i += length;
      afterWord = true;
      continue;
    }
    if (afterWord && IsBlank(value[i])) {
      // Blanks between two encoded words are not part of the text.
      std::size_t j = i;
      while (j < value.size() && IsBlank(value[j])) ++j;
      std::string ignored;
      if (j < value.size() && ParseEncodedWord(scan, j, &ignored) > 0) {
        i = j;
        continue;
      }
      // Not a word behind them: the blanks are text, and so is what follows up to the next
      // position where a word may start.
      out.append(value.substr(i, j - i));
      i = j;
      afterWord = false;
      continue;
    }
    // Text up to the next '=', where a word may start, in one piece.
    std::size_t next = value.find('=', i + 1);
    if (next == std::string_view::npos) next = value.size();
    out.append(value.substr(i, next - i));
    i = next;
    afterWord = false;
  }
  return out;
}

}  // namespace device
