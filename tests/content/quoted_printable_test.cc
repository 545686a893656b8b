#include "content/quoted_printable.h"

#include "content/quoted_printable_paths.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tarnmail {
namespace {

using Decoder = std::size_t (*)(BYTE*, BYTE*);

// Each implementation on its own, whichever the CPU would pick, and the one it picks.
struct Path {
  const char* name;
  Decoder decode;
  bool available;
};
const Path kPaths[] = {{"chosen", DecodeQuotedPrintable, true},
                       {"portable", qp::DecodePortable, true},
                       {"wordwise", qp::DecodeWordwise, true},
                       {"avx512", qp::DecodeAvx512, qp::HasAvx512()}};

std::string Decode(const std::string& input, Decoder decode = DecodeQuotedPrintable) {
  std::vector<BYTE> bytes(input.begin(), input.end());
  const std::size_t n = decode(bytes.data(), bytes.data() + bytes.size());
  EXPECT_LE(n, bytes.size());
  // The bytes behind the output keep their old contents.
  for (std::size_t i = n; i < bytes.size(); ++i) {
    EXPECT_EQ(bytes[i], static_cast<BYTE>(input[i])) << "byte " << i << " of " << input.size();
  }
  return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
}

struct DecodeCase {
  const char* name;
  std::string input;
  std::string output;
};

class DecodeRules : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeRules, DecodesAsTheRulesSay) {
  for (const Path& path : kPaths) {
    if (!path.available) continue;
    EXPECT_EQ(Decode(GetParam().input, path.decode), GetParam().output) << path.name;
    // The same far enough into a long text for the block decoders to see it.
    const std::string lead(200, 'p');
    EXPECT_EQ(Decode(lead + GetParam().input, path.decode), lead + GetParam().output) << path.name;
  }
}

const std::string kPlain40(40, 'p');
const std::string kPlain300(300, 'q');

INSTANTIATE_TEST_SUITE_P(
    Table, DecodeRules,
    ::testing::Values(
        DecodeCase{"plain", "abc def", "abc def"}, DecodeCase{"equalsEscape", "a=3Db", "a=b"},
        DecodeCase{"upperHex", "=41=42", "AB"}, DecodeCase{"lowerHex", "=4a=ff", "J\xff"},
        DecodeCase{"lineFeedAsBackslashN", "x=0Ay", "x\\ny"},
        DecodeCase{"carriageReturnVanishes", "x=0Dy", "xy"},
        DecodeCase{"zeroKeptAsThreeCharacters", "x=00y", "x=00y"},
        DecodeCase{"softBreakCrLf", "ab=\r\ncd", "abcd"},
        DecodeCase{"softBreakLf", "ab=\ncd", "abcd"}, DecodeCase{"equalsBlank", "a= b", "a= b"},
        DecodeCase{"equalsTab", "a=\tb", "a=\tb"}, DecodeCase{"equalsEquals", "==41", "==41"},
        DecodeCase{"secondNotHex", "=4G!", "=4G!"}, DecodeCase{"firstNotHex", "=G4", "=G4"},
        DecodeCase{"secondIsCr", "=4\rz", "=4\rz"}, DecodeCase{"crThenNonHex", "=\rXy", "=\rXy"},
        DecodeCase{"hexThenLf", "=A\n", "\\n"}, DecodeCase{"hexThenLfSmall", "=5\nz", "\x05z"},
        DecodeCase{"zeroThenLf", "=0\nz", "=0\nz"}, DecodeCase{"crThenHex", "=\rAz", "\\nz"},
        DecodeCase{"crThenHexSmall", "=\r4z", "\x04z"},
        DecodeCase{"hardBreakEnds", "ab\r\ncd", "ab\r\n"},
        DecodeCase{"hardBreakBeforeAnyByte", "ab\rX", "ab\r\n"},
        DecodeCase{"hardBreakAsLastByte", "ab\r", "ab"},
        DecodeCase{"hardBreakAfterEscape", "=41\r\n=42", "A\r\n"},
        DecodeCase{"bareLfCopied", "a\nb", "a\nb"},
        DecodeCase{"zeroByteCopied", std::string("a\0b", 3), std::string("a\0b", 3)},
        DecodeCase{"lastEqualsDropped", "ab=", "ab"},
        DecodeCase{"equalsAndOneByteDropped", "ab=4", "ab"},
        DecodeCase{"equalsCrAtEndDropped", "ab=\r", "ab"},
        DecodeCase{"longRunsAroundEscapes", kPlain40 + "=41" + kPlain40 + "=\r\n" + kPlain40,
                   kPlain40 + "A" + kPlain40 + kPlain40},
        DecodeCase{"longRunThenHardBreak", "=41" + kPlain40 + "\r\n" + kPlain40,
                   "A" + kPlain40 + "\r\n"},
        // Bytes that differ from "=" or CR only in their top bit are plain text.
        DecodeCase{"highBitTwinsArePlain",
                   "\xBD"
                   "41\x8D" +
                       kPlain300 + "=41",
                   "\xBD"
                   "41\x8D" +
                       kPlain300 + "A"},
        // A hard line break where nothing has moved yet, far from the range's end.
        DecodeCase{"hardBreakInPlainText", kPlain40 + "\r\n" + kPlain300, kPlain40 + "\r\n"},
        DecodeCase{"hardBreakAfterKeptEscapes", "==" + kPlain40 + "=G\r\n" + kPlain300,
                   "==" + kPlain40 + "=G\r\n"}),
    [](const ::testing::TestParamInfo<DecodeCase>& p) { return std::string(p.param.name); });

TEST(DecodeQuotedPrintable, EmptyOrNullRangeGivesZero) {
  BYTE bytes[2] = {'=', '4'};
  EXPECT_EQ(DecodeQuotedPrintable(nullptr, nullptr), 0u);
  EXPECT_EQ(DecodeQuotedPrintable(bytes, bytes), 0u);
  EXPECT_EQ(DecodeQuotedPrintable(bytes + 1, bytes), 0u);
  EXPECT_EQ(bytes[0], '=');
}

// The rules written out byte by byte, as plainly as possible.
std::string ReferenceDecode(const std::string& in) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const char b = in[i++];
    if (b == '\r') {
      if (i < in.size()) out += "\r\n";
      break;
    }
    if (b != '=') {
      out += b;
      continue;
    }
    if (i == in.size()) break;
    const char c1 = in[i++];
    if (c1 == '\n') continue;
    if (hex(c1) < 0 && c1 != '\r') {
      out += '=';
      out += c1;
      continue;
    }
    if (i == in.size()) break;
    const char c2 = in[i++];
    if (hex(c2) < 0 && c2 != '\n') {
      out += '=';
      out += c1;
      out += c2;
      continue;
    }
    if (c1 == '\r' && c2 == '\n') continue;
    int v = 0;
    if (hex(c1) >= 0 && hex(c2) >= 0)
      v = hex(c1) * 16 + hex(c2);
    else if (c2 == '\n')
      v = hex(c1);
    else
      v = hex(c2);
    if (v == 0) {
      out += '=';
      out += c1;
      out += c2;
    } else if (v == 0x0A) {
      out += "\\n";
    } else if (v != 0x0D) {
      out += static_cast<char>(v);
    }
  }
  return out;
}

// Plain runs of every length around the decoder's block boundaries, with escapes, soft breaks
// and the odd bytes mixed in.
TEST(DecodeQuotedPrintable, AgreesWithTheByteByByteRules) {
  std::mt19937 random(12345);
  const std::string specials[] = {"=",  "=4", "=41", "=\r\n", "=\n",  "=0A",  "=0D",  "=00", "\r\n",
                                  "\r", "\n", "=G",  "= ",    "=\rA", "=A\n", "=\rX", "==",  "=ff"};
  for (int round = 0; round < 4000; ++round) {
    std::string input;
    // Short texts, and long ones that reach the chunked decoding.
    const bool longText = round % 2 == 1;
    const int pieces = static_cast<int>(random() % (longText ? 80 : 6));
    for (int p = 0; p < pieces; ++p) {
      input.append(random() % (longText && random() % 8 == 0 ? 300 : 70),
                   static_cast<char>('a' + random() % 26));
      if (random() % 4 != 0 || p + 1 < pieces) {
        // Mostly what mail carries; now and then anything, a hard line break included.
        const bool common = longText && random() % 16 != 0;
        input += common ? (random() % 2 == 0 ? std::string("=41") : std::string("=\r\n"))
                        : specials[random() % std::size(specials)];
      }
    }
    for (const Path& path : kPaths) {
      if (!path.available) continue;
      ASSERT_EQ(Decode(input, path.decode), ReferenceDecode(input))
          << path.name << " input: " << ::testing::PrintToString(input);
    }
  }
}

// Texts made only of the escapes an exact path has to take, in every mix and length (the
// hostile inputs of the past: "==", "=G", "=00", "=0A" a whole text long), and CRs that one
// escape takes and the next does not.
TEST(DecodeQuotedPrintable, AgreesOnTextsOfHardEscapesOnly) {
  std::mt19937 random(777);
  const std::string hard[] = {"==",  "=G",   "=00",  "=0A", "=0D", "=3D", "=\r\n", "=\n", "=\r\r",
                              "=A=", "=\rA", "=A\n", "= ",  "=4",  "\r",  "a",     "=\r="};
  for (int round = 0; round < 3000; ++round) {
    std::string input;
    const std::size_t length = random() % (round % 3 == 0 ? 600 : 140);
    // Now one kind of escape repeated, now a mix.
    const bool repeated = random() % 2 == 0;
    const std::string& one = hard[random() % std::size(hard)];
    while (input.size() < length) input += repeated ? one : hard[random() % std::size(hard)];
    for (const Path& path : kPaths) {
      if (!path.available) continue;
      ASSERT_EQ(Decode(input, path.decode), ReferenceDecode(input))
          << path.name << " input: " << ::testing::PrintToString(input);
    }
  }
  // One kind for longer than a block, then another: a text that has not moved yet meets
  // escapes that shrink it, and the other way round.
  for (const std::string& a : hard) {
    for (const std::string& b : hard) {
      std::string input;
      while (input.size() < 1100) input += a;
      while (input.size() < 2300) input += b;
      while (input.size() < 3500) input += a;
      for (const Path& path : kPaths) {
        if (!path.available) continue;
        ASSERT_EQ(Decode(input, path.decode), ReferenceDecode(input))
            << path.name << " " << ::testing::PrintToString(a) << " then "
            << ::testing::PrintToString(b);
      }
    }
  }
  for (const char* unit : {"==", "=G", "=00", "=0A", "=?a?b?c"}) {
    std::string big;
    while (big.size() < (1u << 20)) big += unit;
    for (const Path& path : kPaths) {
      if (!path.available) continue;
      EXPECT_EQ(Decode(big, path.decode), ReferenceDecode(big)) << path.name << " " << unit;
    }
  }
}

}  // namespace
}  // namespace tarnmail
