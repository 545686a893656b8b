/*
 * Generates repeatable pseudo-random benchmark inputs: two kinds of quoted-printable text, and a
 * plain text that ends in a framed payload. The quoted-printable makers draw bytes and hand them
 * to an Encoder, which writes literals or escapes and breaks the lines, until its output reaches
 * the wanted size. The framed text is filled to an exact length instead, and its wide form is
 * widened from the narrow one. Each maker seeds its own generator, so adding or moving a draw
 * changes the bytes that follow it.
 */
#include "bench/inputs.h"

#include <cstdio>
#include <random>
#include <string_view>

namespace tarnmail::bench {
namespace {

constexpr std::string_view kStart = "#043f945bde8c4c49a0cbe15d35abf0a4#";
constexpr std::string_view kEnd = "#160d219e19fc456d87b41d34e93ddd35#";
constexpr std::size_t kLineLimit = 75;  // characters in front of each soft line break

class Encoder {
 public:
  // Size is tested only between words or bytes, so the output overshoots: a mail-like word adds at
  // most 9 * 3 + 2 = 29 characters and one 3-byte break, well within the spare 128.
  explicit Encoder(std::size_t size) { out_.reserve(size + 128); }

  void Literal(std::uint8_t b) {
    Room(1);
    out_.push_back(b);
  }
  void Escape(std::uint8_t b) {
    static const char kDigits[] = "0123456789ABCDEF";
    Room(3);
    out_.push_back('=');
    out_.push_back(static_cast<std::uint8_t>(kDigits[b >> 4]));
    out_.push_back(static_cast<std::uint8_t>(kDigits[b & 15]));
  }
  std::size_t size() const { return out_.size(); }
  std::vector<std::uint8_t> Take() { return std::move(out_); }

 private:
  // Must run before a token is written, with its whole length, so that no escape is split. At
  // column 73 an escape (73 + 3 > 75) moves to the next line and column_ becomes 3.
  void Room(std::size_t n) {
    if (column_ + n > kLineLimit) {
      out_.insert(out_.end(), {'=', '\r', '\n'});
      column_ = 0;
    }
    column_ += n;
  }

  std::vector<std::uint8_t> out_;
  std::size_t column_ = 0;
};

bool NeedsEscape(std::uint8_t b) {
  return b < 33 || b > 126 || b == '=';
}

}  // namespace

std::vector<std::uint8_t> MailLikeQuotedPrintable(std::size_t size) {
  std::mt19937 random(1);
  std::uniform_int_distribution<int> percent(0, 9999);
  std::uniform_int_distribution<int> letter(0, 25);
  std::uniform_int_distribution<int> wordLength(1, 9);
  static const std::uint8_t kEscaped[] = {'=', 0xE9, 0xFC, 0xE4, 0xF6, 0xDF, 0xE8, 0x09};
  static const char kPunctuation[] = ".,;:!?-'()";
  Encoder encoder(size);
  while (encoder.size() < size) {
    const int word = wordLength(random);
    for (int i = 0; i < word; ++i) {
      // The draw is in hundredths of a percent: 2.5% of an average 5 letters is 0.125 escapes per
      // 6.08 decoded bytes.
      if (percent(random) < 250) {  // with blanks and punctuation, 2 in 100 decoded bytes
        encoder.Escape(kEscaped[static_cast<std::size_t>(percent(random)) % sizeof(kEscaped)]);
      } else {
        encoder.Literal(static_cast<std::uint8_t>('a' + letter(random)));
      }
    }
    if (percent(random) < 800) {
      encoder.Literal(static_cast<std::uint8_t>(
          kPunctuation[static_cast<std::size_t>(percent(random)) % (sizeof(kPunctuation) - 1)]));
    }
    encoder.Literal(' ');
  }
  return encoder.Take();
}

std::vector<std::uint8_t> BinaryHeavyQuotedPrintable(std::size_t size) {
  std::mt19937 random(2);
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<int> byte(0, 255);
  Encoder encoder(size);
  while (encoder.size() < size) {
    if (percent(random) < 28) {
      std::uint8_t b;
      // Redraws until the byte fits its class, so the 28 in 100 above alone sets the share of
      // escapes.
      do {
        b = static_cast<std::uint8_t>(byte(random));
      } while (!NeedsEscape(b) || b == 0x00 || b == 0x0A || b == 0x0D);
      encoder.Escape(b);
    } else {
      std::uint8_t b;
      do {
        b = static_cast<std::uint8_t>(byte(random));
      } while (NeedsEscape(b));
      encoder.Literal(b);
    }
  }
  return encoder.Take();
}

double EscapePercent(const std::vector<std::uint8_t>& encoded) {
  std::size_t decoded = 0;
  std::size_t escapes = 0;
  for (std::size_t i = 0; i < encoded.size();) {
    // Tested before escapes, since both start with '=' but a break decodes to nothing:
    // "a=E9=\r\nb" has 3 decoded bytes and 1 escape, 33.3%.
    if (encoded[i] == '=' && i + 2 < encoded.size() && encoded[i + 1] == '\r') {
      i += 3;
    } else if (encoded[i] == '=' && i + 2 < encoded.size()) {
      ++escapes;
      ++decoded;
      i += 3;
    } else {
      ++decoded;
      ++i;
    }
  }
  return decoded == 0 ? 0 : 100.0 * static_cast<double>(escapes) / static_cast<double>(decoded);
}

std::vector<std::uint8_t> FramedText(std::size_t size) {
  std::mt19937 random(3);
  std::uniform_int_distribution<int> pick(0, 4095);
  const std::string_view payload = "a short payload of a few words";
  const std::size_t tail = kStart.size() + payload.size() + kEnd.size();
  std::vector<std::uint8_t> text;
  text.reserve(size + 1);
  std::size_t column = 0;
  // The tail is 34 + 30 + 34 = 98 bytes, so size 1000 gets 902 of filler; below 98 there is no
  // filler and the result exceeds size.
  while (text.size() + tail < size) {
    const int r = pick(random);
    std::uint8_t c;
    if (r == 0) {
      c = '#';  // rare in mail, but there
    } else if (r < 700) {
      c = ' ';
    } else {
      c = static_cast<std::uint8_t>('a' + r % 26);
    }
    text.push_back(c);
    // Breaks only where filler still fits behind it, which keeps the length exact.
    if (++column == 76 && text.size() + 2 + tail < size) {
      text.push_back('\r');
      text.push_back('\n');
      column = 0;
    }
  }
  text.insert(text.end(), kStart.begin(), kStart.end());
  text.insert(text.end(), payload.begin(), payload.end());
  text.insert(text.end(), kEnd.begin(), kEnd.end());
  text.push_back(0);
  return text;
}

std::vector<char16_t> FramedTextWide(std::size_t size) {
  // Two bytes per unit; an odd size rounds down.
  const std::vector<std::uint8_t> narrow = FramedText(size / 2);
  return std::vector<char16_t>(narrow.begin(), narrow.end());
}

}  // namespace tarnmail::bench
