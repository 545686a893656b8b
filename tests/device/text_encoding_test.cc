/*
 * Checks the conversions between UTF-8, UTF-16 and bytes in both directions, and decoding by
 * charset name. Malformed input must give replacement characters, not an error.
 */
#include "platform/device/text_encoding.h"

#include <gtest/gtest.h>

namespace device {
namespace {

TEST(TextEncoding, Utf8AndUtf16RoundTrip) {
  const std::u16string text = u"plain é ß € 日本 \U0001F600 end";
  EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
  EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
  EXPECT_EQ(BytesToUtf16(Utf16ToBytes(text)), text);
  // The low byte comes first. The length is explicit because the literal contains zero bytes.
  EXPECT_EQ(Utf16ToBytes(u"A\u00e9"), std::string("A\0\xE9\0", 4));
}

TEST(TextEncoding, MalformedInputBecomesReplacementCharacters) {
  // A complete but invalid sequence gives one replacement character, not one per byte.
  struct Case {
    std::string utf8;
    std::u16string expected;
  } cases[] = {
      {"\x80", u"\uFFFD"},              // lone continuation byte
      {"a\xC3", u"a\uFFFD"},            // truncated sequence at the end
      {"\xC0\xAF", u"\uFFFD"},          // overlong '/'
      {"\xED\xA0\x80", u"\uFFFD"},      // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD"},  // beyond U+10FFFF
      {"\xE2\x82x", u"\uFFFDx"},        // broken in the middle keeps the next byte
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8ToUtf16(c.utf8), c.expected) << c.utf8;
  EXPECT_EQ(Utf16ToUtf8(u"\xD800x"), "\xEF\xBF\xBDx");
  // Three bytes make one unit; the odd last byte is dropped without a replacement.
  EXPECT_EQ(BytesToUtf16(std::string("A\0B", 3)), u"A");
}

TEST(TextEncoding, CharsetsDecode) {
  EXPECT_EQ(DecodeCharset("\xE9t\xE9", "iso-8859-1"), u"été");
  EXPECT_EQ(DecodeCharset(std::string("\0h\0i", 4), "UTF-16BE"), u"hi");
  // The byte order mark selects the order and is not part of the text.
  EXPECT_EQ(DecodeCharset(std::string("\xFF\xFEh\0", 4), "utf-16"), u"h");
  // An unknown charset is read as UTF-8.
  EXPECT_EQ(DecodeCharset("\xC3\xA9", "x-unknown"), u"é");
  EXPECT_TRUE(IsUtf16Charset("UTF-16LE"));
  EXPECT_FALSE(IsUtf16Charset("utf-8"));
}

}  // namespace
}  // namespace device
