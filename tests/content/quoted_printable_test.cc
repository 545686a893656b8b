#include "content/quoted_printable.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace tarnmail {
namespace {

std::string Decode(const std::string& input) {
  std::vector<BYTE> bytes(input.begin(), input.end());
  const std::size_t n = DecodeQuotedPrintable(bytes.data(), bytes.data() + bytes.size());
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
  EXPECT_EQ(Decode(GetParam().input), GetParam().output);
}

const std::string kPlain40(40, 'p');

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
                   "A" + kPlain40 + "\r\n"}),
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
    ASSERT_EQ(Decode(input), ReferenceDecode(input))
        << "input: " << ::testing::PrintToString(input);
  }
}

}  // namespace
}  // namespace tarnmail
