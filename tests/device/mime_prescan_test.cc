/*
 * Pins down three string scans that look at raw mail without parsing it. CountHeaderLines finds
 * where headers start and whether their section ends, WithoutFromLine removes a leading mbox line,
 * and CountMultiparts counts multipart declarations up to a cap. The tests are independent and
 * share no state.
 */
#include "platform/device/mime_prescan.h"

#include <gtest/gtest.h>

#include <string>

namespace device {
namespace {

TEST(MimePrescan, CountsTheLinesThatStartAHeader) {
  struct Case {
    std::string_view section;
    bool more;
    bool closed;
    // Offset of the line after the first header, whether or not that line is a header. In the
    // noise case it is 6, where noise begins, while last is 22, where B begins.
    std::size_t second;
    std::size_t last;
  };
  // A limit of two header lines.
  const Case cases[] = {
      {"A: 1\r\nB: 2\r\n\r\nC: 3\r\n", false, true, 6, 6},
      {"A: 1\r\nB: 2\r\nC: 3\r\n\r\n", true, true, 6, 12},
      {"A: 1\nB: 2\nC: 3", true, false, 5, 10},
      {"A: 1\r\nnoise\r\n folded\r\nB: 2\r\n\r\n", false, true, 6, 22},
      {"A_b-1: 1\r\nB: 2\r\nc: 3\r\n\r\n", true, true, 10, 16},
      {"noise\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", false, false, 0, 0},
      {": 1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n", false, false, 0, 0},
      {"", false, false, 0, 0},
  };
  for (const Case& c : cases) {
    const HeaderLineCount count = CountHeaderLines(c.section, 2);
    EXPECT_EQ(count.more, c.more) << c.section;
    EXPECT_EQ(count.closed, c.closed) << c.section;
    EXPECT_EQ(count.second, c.second) << c.section;
    EXPECT_EQ(count.last, c.last) << c.section;
  }
}

TEST(MimePrescan, PassesOverAnMboxFromLineOnly) {
  EXPECT_EQ(WithoutFromLine("From a@b Mon Dec 21\r\nTo: c@d\r\n"), "To: c@d\r\n");
  EXPECT_EQ(WithoutFromLine("From a@b"), "");
  // A From header, even with blanks before its colon, must survive.
  for (std::string_view kept :
       {"From: a@b\r\n", "From \t: a@b\r\n", "from a@b\r\nTo: c@d\r\n", "Fromage: x\r\n", ""}) {
    EXPECT_EQ(WithoutFromLine(kept), kept);
  }
}

TEST(MimePrescan, CountsMultipartDeclarationsUpToOneOverTheLimit) {
  EXPECT_EQ(CountMultiparts("Content-Type: multipart/mixed\r\n", 3), 1u);
  EXPECT_EQ(CountMultiparts("x\r\ncontent-type:\r\n\tMULTIPART/alternative\r\n", 3), 1u);
  EXPECT_EQ(CountMultiparts("X-Content-Type: multipart/mixed\r\n", 3), 0u);
  EXPECT_EQ(CountMultiparts("Content-Type: text/plain\r\nmultipart/mixed\r\n", 3), 0u);
  EXPECT_EQ(CountMultiparts("Content-Type: multipart/", 3), 1u);
  std::string many;
  for (int i = 0; i < 6; ++i) many += "Content-Type: multipart/mixed; boundary=b\r\n";
  // Six declarations against a limit of 3 give 4: counting stops once the limit is exceeded.
  EXPECT_EQ(CountMultiparts(many, 3), 4u);
  EXPECT_EQ(CountMultiparts(many, 6), 6u);
}

}  // namespace
}  // namespace device
