/*
 * Checks the search for a payload between a start and an end marker, in zero-terminated bytes, in
 * zero-terminated UTF-16 text and in UTF-16 buffers of a given size. The search returns the length
 * of the range, markers included, and writes its beginning through a pointer; when nothing is
 * found both are zero. The byte form can also decode a quoted-printable payload in place, if the
 * caller allows it and the header stands before the start marker. Many buffers end exactly with
 * their text or against an unreadable page, so that a read too far shows up.
 */
#include "content/framed_payload.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tarnmail {
namespace {

const std::string kStart = PayloadStartMarker;
const std::string kEnd = PayloadEndMarker;
const std::string kHeader = QuotedPrintableHeader;

// A zero-terminated buffer of exactly the text's size plus terminator, so the sanitizer sees
// any read behind it.
std::vector<BYTE> Terminated(const std::string& text) {
  // Copied by iterators and not as a C string, so a zero inside the text is kept.
  std::vector<BYTE> bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// An empty payload can stand for "not found" because a range that is found holds at least its
// markers.
struct FramedCase {
  const char* name;
  std::string text;
  BOOL decode;
  ULONG offset;         // expected when found
  std::string payload;  // empty: not found
};

class FramedSearch : public ::testing::TestWithParam<FramedCase> {};

TEST_P(FramedSearch, FindsTheRange) {
  const FramedCase& c = GetParam();
  std::vector<BYTE> bytes = Terminated(c.text);
  // A value that no row expects, so a search that leaves the offset unwritten is noticed.
  ULONG offset = 77;
  const ULONG length = FindFramedPayload(bytes.data(), &offset, c.decode);
  if (c.payload.empty()) {
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(offset, 0u);
    return;
  }
  ASSERT_EQ(length, c.payload.size());
  EXPECT_EQ(offset, c.offset);
  // Read from the buffer after the search, so for decoded rows this compares the bytes rewritten
  // in place, whose range is shorter than the original.
  EXPECT_EQ(std::string(bytes.begin() + offset, bytes.begin() + offset + length), c.payload);
}

const std::string kQpText = "From: a\r\n" + kHeader + "\r\n\r\n";

// The range runs from the first start marker to the first end marker behind it, so a second start
// marker is plain payload. In "partialMarkerFirst" the ten units of the broken marker are skipped,
// giving offset 10. With the header in front, "=41=3D" decodes to "A="; a header behind the start
// marker does not count. In the last row the end marker is needed for the range to be found, but
// decoding stops after the hard line break, so the result ends with "ab\r\n" and lacks the marker.
INSTANTIATE_TEST_SUITE_P(
    Table, FramedSearch,
    ::testing::Values(
        FramedCase{"framed", "hello " + kStart + "data" + kEnd + " tail", FALSE, 6,
                   kStart + "data" + kEnd},
        FramedCase{"atStart", kStart + kEnd, FALSE, 0, kStart + kEnd},
        FramedCase{"secondStartInside", "x" + kStart + "a" + kStart + "b" + kEnd + "c" + kEnd,
                   FALSE, 1, kStart + "a" + kStart + "b" + kEnd},
        FramedCase{"partialMarkerFirst", "#043f945b " + kStart + "d" + kEnd, FALSE, 10,
                   kStart + "d" + kEnd},
        FramedCase{"noEnd", "x" + kStart + "data", FALSE, 0, ""},
        FramedCase{"endBeforeStartOnly", kEnd + "x" + kStart, FALSE, 0, ""},
        FramedCase{"noMarkers", "just text # with # hashes", FALSE, 0, ""},
        FramedCase{"hiddenBehindZero", std::string("x\0", 2) + kStart + kEnd, FALSE, 0, ""},
        // The end marker may begin on the start marker's closing '#'.
        FramedCase{"sharedHash", "y" + kStart + kEnd.substr(1), FALSE, 1, kStart + kEnd.substr(1)},
        FramedCase{"decodedWithHeader", kQpText + kStart + "=41=3D" + kEnd + "\r\n", TRUE,
                   static_cast<ULONG>(kQpText.size()), kStart + "A=" + kEnd},
        FramedCase{"notDecodedWhenNotAllowed", kQpText + kStart + "=41" + kEnd, FALSE,
                   static_cast<ULONG>(kQpText.size()), kStart + "=41" + kEnd},
        FramedCase{"notDecodedWithoutHeader", "From: a\r\n\r\n" + kStart + "=41" + kEnd, TRUE, 11,
                   kStart + "=41" + kEnd},
        FramedCase{"headerInsidePayloadIgnored", kStart + kHeader + "=41" + kEnd, TRUE, 0,
                   kStart + kHeader + "=41" + kEnd},
        FramedCase{"hardBreakCutsEndMarker", kQpText + kStart + "ab\r\ncd" + kEnd, TRUE,
                   static_cast<ULONG>(kQpText.size()), kStart + "ab\r\n"}),
    [](const ::testing::TestParamInfo<FramedCase>& p) { return std::string(p.param.name); });

TEST(FindFramedPayload, NullBufferFindsNothing) {
  ULONG offset = 5;
  EXPECT_EQ(FindFramedPayload(nullptr, &offset, TRUE), 0u);
  // Even without a buffer the offset is overwritten, so a caller never keeps a stale one.
  EXPECT_EQ(offset, 0u);
}

// Long texts reach the block-wise scans; the markers sit at the end.
TEST(FindFramedPayload, MarkersAtTheEndOfALongText) {
  for (std::size_t filler : {0u, 1u, 15u, 63u, 64u, 4095u, 100000u}) {
    const std::string text = std::string(filler, 'z') + kStart + "P" + kEnd;
    std::vector<BYTE> bytes = Terminated(text);
    ULONG offset = 0;
    // Both markers and the single 'P'.
    EXPECT_EQ(FindFramedPayload(bytes.data(), &offset, FALSE), 2 * kPayloadMarkerLength + 1);
    EXPECT_EQ(offset, filler);
  }
}

// Widens unit by unit, which is right for ASCII only: a byte above 0x7F would need real
// conversion.
std::u16string Wide(const std::string& ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

// Exactly the text and its terminator.
std::vector<WCHAR> TerminatedWide(const std::u16string& text) {
  std::vector<WCHAR> units(text.begin(), text.end());
  units.push_back(0);
  return units;
}

TEST(FindFramedPayloadWide, OffsetAndLengthInBytes) {
  struct Case {
    std::size_t before;
    std::size_t payload;
  };
  for (const Case c :
       {Case{0, 0}, Case{3, 5}, Case{31, 1}, Case{32, 2}, Case{200, 1000}, Case{70000, 17}}) {
    // The payload character takes one code unit and neither of its bytes is zero. For Case{3, 5}
    // the offset is 2 * 3 = 6 bytes, and the length is twice the two markers plus 5 units.
    const std::u16string text = std::u16string(c.before, u'x') + Wide(kStart) +
                                std::u16string(c.payload, u'\x4e2d') + Wide(kEnd) + u"tail";
    std::vector<WCHAR> units = TerminatedWide(text);
    ULONG offset = 9;
    const ULONG length = FindFramedPayloadWide(units.data(), &offset);
    EXPECT_EQ(offset, 2 * c.before);
    EXPECT_EQ(length, 2 * (2 * kPayloadMarkerLength + c.payload));
  }
}

TEST(FindFramedPayloadWide, MissingMarkersFindNothing) {
  for (const std::string& text :
       {kStart + "data", kEnd + kStart, std::string("# # #"), std::string()}) {
    std::vector<WCHAR> units = TerminatedWide(Wide(text));
    ULONG offset = 9;
    EXPECT_EQ(FindFramedPayloadWide(units.data(), &offset), 0u) << text;
    EXPECT_EQ(offset, 0u);
  }
  // The offset pointer may be null as well when there is no buffer.
  EXPECT_EQ(FindFramedPayloadWide(nullptr, nullptr), 0u);
}

// A UTF-16 string starts on a code unit: the markers' bytes at an odd offset do not count.
TEST(FindFramedPayloadWide, MarkersOnlyOnCodeUnitBoundaries) {
  const std::u16string markers = Wide(kStart) + u"p" + Wide(kEnd);
  for (std::size_t shift : {0u, 1u}) {
    std::vector<BYTE> bytes(shift, 'q');
    const BYTE* raw = reinterpret_cast<const BYTE*>(markers.data());
    bytes.insert(bytes.end(), raw, raw + markers.size() * sizeof(WCHAR));
    // Pads an odd size to an even one and adds two zero bytes, so the last unit is a terminator
    // for either shift.
    bytes.resize(bytes.size() + (bytes.size() % 2) + 2, 0);
    std::vector<WCHAR> units(bytes.size() / 2);
    // Copied into real code units, so the buffer is aligned for WCHAR and only the text inside it
    // is shifted.
    std::memcpy(units.data(), bytes.data(), bytes.size());
    ULONG offset = 0;
    const ULONG length = FindFramedPayloadWide(units.data(), &offset);
    if (shift == 0) {
      EXPECT_EQ(length, markers.size() * 2);
    } else {
      EXPECT_EQ(length, 0u);
    }
  }
}

// Texts whose terminator is the last unit of a page with an unreadable page behind it: the
// block scan may read behind the terminator, but must never cross into the next page.
TEST(FindFramedPayloadWide, NeverReadsIntoThePageBehindTheTerminator) {
  const long page = sysconf(_SC_PAGESIZE);
  void* area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(area) + page, page, PROT_NONE), 0);
  // Points at the first unit of the unreadable page; the last readable unit is pageEnd[-1].
  auto* pageEnd = reinterpret_cast<WCHAR*>(static_cast<char*>(area) + page);
  const std::u16string framed = Wide(kStart) + u"p" + Wide(kEnd);
  const std::u16string cut = Wide(kStart).substr(0, 5);  // a start marker broken off by the end
  // The end of the text stays fixed and its start moves back one unit per round, so the scan
  // begins at 40 different distances from the page's end, spanning 80 bytes.
  for (std::size_t before = 0; before < 40; ++before) {
    // The broken marker is the harder tail: its beginning matches, and comparing a whole marker's
    // length from there would run into the unreadable page.
    for (const std::u16string* tail : {&framed, &cut}) {
      const std::u16string text = std::u16string(before, u'x') + *tail;
      // One unit more than the text, so that the terminator lands on the page's last unit.
      WCHAR* first = pageEnd - (text.size() + 1);
      std::copy(text.begin(), text.end(), first);
      pageEnd[-1] = 0;
      ULONG offset = 9;
      const ULONG length = FindFramedPayloadWide(first, &offset);
      EXPECT_EQ(length, tail == &framed ? framed.size() * 2 : 0u) << before;
      EXPECT_EQ(offset, tail == &framed ? before * 2 : 0u) << before;
    }
  }
  munmap(area, 2 * page);
}

// The sized form reads only the units it is given (a heap block of exactly that size, so the
// sanitizer sees a read behind it): its text ends at the first zero or with the buffer.
TEST(FindFramedPayloadWideSized, StaysInsideTheBuffer) {
  const std::u16string framed = Wide(kStart) + u"\x4e2dpayload" + Wide(kEnd);
  struct Case {
    const char* name;
    std::u16string text;
    std::size_t offset;  // in units
    std::size_t length;  // in units; 0: not found
  };
  // No terminator is added to these texts, so the first row must be found with the buffer's end
  // directly behind its end marker. Where a zero occurs it hides what follows, even though the
  // given size covers it: a payload complete before the zero is found, one split by it or lying
  // behind it is not.
  const Case cases[] = {
      {"ends with the end marker", framed, 0, framed.size()},
      {"after a long run", std::u16string(100, u'x') + framed, 100, framed.size()},
      {"end marker cut by the buffer", framed.substr(0, framed.size() - 1), 0, 0},
      {"start marker cut by the buffer", Wide(kStart).substr(0, 33), 0, 0},
      {"a zero ends the text", Wide(kStart) + u'\0' + Wide(kEnd), 0, 0},
      {"text behind a zero", u"ab" + std::u16string(1, u'\0') + framed, 0, 0},
      {"a zero behind the payload", framed + std::u16string(1, u'\0') + u"tail", 0, framed.size()},
      {"empty", u"", 0, 0},
  };
  for (const Case& c : cases) {
    // Moves the text away from the start of the allocation, so the search also begins at addresses
    // with other alignments.
    for (std::size_t lead : {0u, 1u, 7u}) {
      std::unique_ptr<WCHAR[]> block(new WCHAR[lead + c.text.size()]);
      // The marker's first character in front of the text: reading backwards or counting from the
      // block's start would change the result.
      for (std::size_t i = 0; i < lead; ++i) block[i] = u'#';
      WCHAR* units = block.get() + lead;
      std::copy(c.text.begin(), c.text.end(), units);
      ULONG offset = 9;
      const ULONG length = FindFramedPayloadWideSized(units, c.text.size(), &offset);
      EXPECT_EQ(length, 2 * c.length) << c.name << " lead " << lead;
      EXPECT_EQ(offset, c.length == 0 ? 0 : 2 * c.offset) << c.name;
    }
  }
  // A null buffer is refused whatever size is claimed for it.
  EXPECT_EQ(FindFramedPayloadWideSized(nullptr, 10, nullptr), 0u);
}

// Long texts cross the chunks in which the zero-terminated form learns its length; both forms
// agree wherever the markers fall.
TEST(FindFramedPayloadWide, BothFormsAgreeAcrossChunks) {
  // Lengths just below, at and above 2048, and near 4096, so that the markers fall on and around
  // these borders.
  for (std::size_t before : {2000u, 2047u, 2048u, 2049u, 4095u, 4100u}) {
    for (std::size_t payload : {0u, 1u, 3000u}) {
      // The filler is the markers' first character, so each filler unit looks like a possible
      // start and has to be rejected, the last one directly before the real marker.
      const std::u16string text =
          std::u16string(before, u'#') + Wide(kStart) + std::u16string(payload, u'y') + Wide(kEnd);
      std::vector<WCHAR> units = TerminatedWide(text);
      ULONG terminatedOffset = 0;
      ULONG sizedOffset = 0;
      const ULONG terminated = FindFramedPayloadWide(units.data(), &terminatedOffset);
      // The size includes the terminator, so the sized form meets a zero before its buffer ends
      // and must still agree.
      const ULONG sized = FindFramedPayloadWideSized(units.data(), units.size(), &sizedOffset);
      EXPECT_EQ(terminated, 2 * (2 * kPayloadMarkerLength + payload)) << before;
      EXPECT_EQ(terminatedOffset, 2 * before);
      EXPECT_EQ(sized, terminated);
      EXPECT_EQ(sizedOffset, terminatedOffset);
    }
  }
}

// The count bounds the search: the header is found when its last byte is the last one counted, and
// missed when the count is one less, although the rest lies in memory behind it.
TEST(HasQuotedPrintableHeader, OnlyTheExactHeaderWithinTheCount) {
  const std::string text = "X: 1\r\n" + kHeader + "\r\n";
  const BYTE* bytes = reinterpret_cast<const BYTE*>(text.data());
  // "X: 1\r\n" takes six bytes, so this is the offset just behind the header.
  const std::size_t headerEnd = 6 + kHeader.size();
  EXPECT_TRUE(HasQuotedPrintableHeader(bytes, text.size()));
  EXPECT_TRUE(HasQuotedPrintableHeader(bytes, headerEnd));
  EXPECT_FALSE(HasQuotedPrintableHeader(bytes, headerEnd - 1));
  EXPECT_FALSE(HasQuotedPrintableHeader(bytes, 0));
  EXPECT_FALSE(HasQuotedPrintableHeader(nullptr, 100));
  // The match is by exact bytes, so the same header in lower case is not recognised.
  const std::string lower = "content-transfer-encoding: quoted-printable";
  EXPECT_FALSE(HasQuotedPrintableHeader(reinterpret_cast<const BYTE*>(lower.data()), lower.size()));
}

}  // namespace
}  // namespace tarnmail
