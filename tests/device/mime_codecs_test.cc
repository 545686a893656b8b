// The device's own encoders, read back by the GMime decoders its reader uses.
#include "platform/device/mime_codecs.h"

#include <gtest/gtest.h>

#include <random>

namespace device {
namespace {

std::string AllBytes() {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  return bytes + "\r\n\n\r=\t \r\n";
}

// The base64 of encoded words.
TEST(Base64, DecodeSkipsForeignCharactersAndStopsAtPadding) {
  EXPECT_EQ(Base64Decode("Zm9v\r\n YmFy"), "foobar");
  EXPECT_EQ(Base64Decode("Zm8=garbage"), "fo");
  EXPECT_EQ(Base64Decode("!!!"), "");
  EXPECT_EQ(Base64Decode("AAECA/7/"), std::string("\0\1\2\3\xFE\xFF", 6));
}

TEST(QuotedPrintable, EncodesWhatMustBeEscaped) {
  EXPECT_EQ(QuotedPrintableEncode("a=b"), "a=3Db");
  EXPECT_EQ(QuotedPrintableEncode("caf\xC3\xA9"), "caf=C3=A9");
  // Blanks stay, except at a line end; CR LF is a hard break, lone CR and LF are escaped.
  EXPECT_EQ(QuotedPrintableEncode("a b \r\nc\nd\re "), "a b=20\r\nc=0Ad=0De=20");
}

TEST(QuotedPrintable, SoftBreaksKeepLinesShort) {
  const std::string text(200, 'a');
  const std::string encoded = QuotedPrintableEncode(text);
  std::size_t start = 0;
  while (start < encoded.size()) {
    std::size_t end = encoded.find("\r\n", start);
    if (end == std::string::npos) end = encoded.size();
    EXPECT_LE(end - start, 76u);
    start = end + 2;
  }
  EXPECT_EQ(QuotedPrintableDecode(encoded), text);
}

TEST(QuotedPrintable, KeepTogetherTextsAreNeverSplit) {
  const std::string marker = "#043f945bde8c4c49a0cbe15d35abf0a4#";
  QuotedPrintableOptions options;
  options.keepTogether = {marker};
  for (std::size_t lead = 0; lead < 80; ++lead) {
    const std::string text = std::string(lead, 'x') + marker + std::string(lead, 'y') + marker;
    const std::string encoded = QuotedPrintableEncode(text, options);
    EXPECT_EQ(QuotedPrintableDecode(encoded), text);
    std::size_t count = 0;
    for (std::size_t at = encoded.find(marker); at != std::string::npos;
         at = encoded.find(marker, at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 2u) << "lead " << lead << ":\n" << encoded;
  }
}

TEST(QuotedPrintable, DecodeIsLenient) {
  struct Case {
    std::string encoded;
    std::string decoded;
  } cases[] = {
      {"a=3Db", "a=b"},
      {"a=3db", "a=b"},
      {"soft=\r\nbreak", "softbreak"},
      {"soft=\nbreak", "softbreak"},
      // Blanks behind the last character of a line stay (GMime's reading).
      {"soft=  \r\nbreak", "soft=  \r\nbreak"},
      {"bad=4G", "bad=4G"},
      {"end=", "end"},
      {"pad   \r\nx", "pad   \r\nx"},
      {"tail  ", "tail  "},
      {"= x", "= x"},
  };
  for (const Case& c : cases) EXPECT_EQ(QuotedPrintableDecode(c.encoded), c.decoded) << c.encoded;
}

TEST(QuotedPrintable, AnyBytesRoundTrip) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    std::string bytes(random() % 300, '\0');
    for (char& c : bytes) c = static_cast<char>(random() % 256);
    EXPECT_EQ(QuotedPrintableDecode(QuotedPrintableEncode(bytes)), bytes);
  }
  EXPECT_EQ(QuotedPrintableDecode(QuotedPrintableEncode(AllBytes())), AllBytes());
}

TEST(HeaderText, PlainTextStaysPlainAndFolds) {
  EXPECT_EQ(EncodeHeaderText("SM:1;CN=sim;", 9), "SM:1;CN=sim;");
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word" + std::to_string(i) + " ";
  const std::string folded = EncodeHeaderText(words, 9);
  EXPECT_NE(folded.find("\r\n "), std::string::npos);
  std::string unfolded = folded;
  for (std::size_t at; (at = unfolded.find("\r\n")) != std::string::npos;) unfolded.erase(at, 2);
  EXPECT_EQ(unfolded, words);
}

TEST(HeaderText, EncodedWordsRoundTrip) {
  const std::string texts[] = {"caf\xC3\xA9",
                               "=?not a word?=", std::string(200, 'a') + "\xE2\x82\xAC",
                               "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80", ""};
  for (const std::string& text : texts) {
    const std::string encoded = EncodeHeaderText(text, 9);
    std::string unfolded = encoded;
    for (std::size_t at; (at = unfolded.find("\r\n")) != std::string::npos;) unfolded.erase(at, 2);
    EXPECT_EQ(DecodeHeaderText(unfolded), text) << encoded;
  }
}

TEST(HeaderText, DecodesForeignWords) {
  EXPECT_EQ(DecodeHeaderText("=?ISO-8859-1?Q?caf=E9_au_lait?="), "caf\xC3\xA9 au lait");
  EXPECT_EQ(DecodeHeaderText("=?utf-8?b?YQ==?= =?utf-8?b?Yg==?= c"), "ab c");
  EXPECT_EQ(DecodeHeaderText("=?utf-8?x?abc?="), "=?utf-8?x?abc?=");
  EXPECT_EQ(DecodeHeaderText("=?utf-8?q?broken"), "=?utf-8?q?broken");
}

// The decoder remembers where it found the next "?", "?=" and white space; words that fail
// at each step, before words that do not, must still read as before.
TEST(HeaderText, WordsAfterWordsThatFail) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"=?a?q?x y?= =?utf-8?q?ok?=", "=?a?q?x y?= ok"},
      {"=?a?b?c=?utf-8?q?ok?=", ""},  // one "B" word: "c" and what follows "="
      {"=?a?x?c?= =?utf-8?q?ok?=", "=?a?x?c?= ok"},
      {"=?utf-8?q?a?=  \t =?utf-8?q?b?= =?bad c", "ab =?bad c"},
      {"=?utf-8?q?a?= x =?utf-8?q?b?=", "a x b"},
      {"=?=?utf-8?q?a?=", "=?a"},
      {"=?utf-8?q?=3F=3D?==?utf-8?q?b?=", "?=b"},
      // Text between words is copied in runs up to the next '=': each '=' may start one.
      {"a=b==?utf-8?q?c?=d", "a=b=cd"},
      {"x = =?utf-8?q?c?= =y=", "x = c =y="},
      {"=?utf-8?q?a?= \t b =?utf-8?q?c?=", "a \t b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeHeaderText(c.in), c.out) << c.in;
  // The inputs that once took time quadratic in their length read as their own text.
  std::string unclosed;
  while (unclosed.size() < 200000) unclosed += "=?a?b?c";
  EXPECT_EQ(DecodeHeaderText(unclosed), unclosed);
  EXPECT_EQ(DecodeHeaderText(unclosed + " =?utf-8?q?ok?="), unclosed + " ok");
}

}  // namespace
}  // namespace device
