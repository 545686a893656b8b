// Every path of the byte scan and of the 8-bit framed-payload search against byte-by-byte
// references: the scan's edges (hits on every position around the vector and step widths, a
// text ending on a page with an unreadable one behind it) and the search on a table of edge
// cases and on random texts, in both forms, each path forced whatever the chosen one is.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "content/framed_payload.h"
#include "content/marker_scan.h"
#include "content/marker_scan_paths.h"
#include "content/quoted_printable.h"

namespace tarnmail {
namespace {

const std::string kStart = PayloadStartMarker;
const std::string kEnd = PayloadEndMarker;
const std::string kHeader = QuotedPrintableHeader;

struct Path {
  const char* name;
  scan::Scanner scanner;
  bool available;
};

std::vector<Path> Paths() {
  return {{"fallback", scan::Fallback(), true},
          {"avx2", scan::Avx2(), scan::HasAvx2()},
          {"avx512", scan::Avx512(), scan::HasAvx512()}};
}

const char* ReferenceScan(const char* p, const char* end, char wanted) {
  while (p < end && *p != wanted && *p != 0) ++p;
  return p;
}

// The search as it was before the vector paths: strchr from one '#' to the next.
const char* ReferenceMarker(const char* text, const char* marker) {
  for (const char* p = std::strchr(text, marker[0]); p != nullptr;
       p = std::strchr(p + 1, marker[0])) {
    if (p[1] == marker[1] && std::strncmp(p, marker, kPayloadMarkerLength) == 0) return p;
  }
  return nullptr;
}

ULONG ReferenceFramed(BYTE* buffer, ULONG* offset, BOOL decodeAllowed) {
  *offset = 0;
  const char* text = reinterpret_cast<const char*>(buffer);
  const char* start = ReferenceMarker(text, PayloadStartMarker);
  if (start == nullptr) return 0;
  const char* end = ReferenceMarker(start, PayloadEndMarker);
  if (end == nullptr) return 0;
  const std::size_t first = static_cast<std::size_t>(start - text);
  const std::size_t stop = static_cast<std::size_t>(end - text) + kPayloadMarkerLength;
  std::size_t length = stop - first;
  if (decodeAllowed && HasQuotedPrintableHeader(buffer, first)) {
    length = DecodeQuotedPrintable(buffer + first, buffer + stop);
  }
  *offset = static_cast<ULONG>(first);
  return static_cast<ULONG>(length);
}

// A block aligned to 512 bytes with room in front, so a text can start on any offset from
// an alignment.
struct AlignedBlock {
  explicit AlignedBlock(std::size_t bytes) : storage(new char[bytes + 1024]) {
    const auto raw = reinterpret_cast<std::uintptr_t>(storage.get());
    base = storage.get() + ((512 - raw % 512) % 512);
  }
  std::unique_ptr<char[]> storage;
  char* base;
};

TEST(MarkerScan, AHitOnEveryPositionIsFoundOnEveryPath) {
  constexpr std::size_t kLength = 1100;  // over two steps of the widest path
  AlignedBlock block(kLength + 64);
  for (const Path& path : Paths()) {
    if (!path.available) continue;
    for (std::size_t lead : {0u, 1u, 31u, 33u, 63u}) {
      char* text = block.base + lead;
      for (std::size_t at = 0; at <= kLength; ++at) {
        for (const char hit : {'#', '\0'}) {
          std::memset(text, 'a', kLength + 1);
          text[at] = hit;
          text[kLength] = 0;
          const char* end = text + kLength;
          ASSERT_EQ(path.scanner.sized(text, end, '#'), text + at)
              << path.name << " lead " << lead << " at " << at;
          ASSERT_EQ(path.scanner.terminated(text, '#'), text + at)
              << path.name << " lead " << lead << " at " << at;
          // Ranges that end early, on and off the step widths.
          for (std::size_t stop : {0u, 1u, 31u, 32u, 63u, 64u, 255u, 256u, 511u, 512u, 513u}) {
            if (stop > kLength) continue;
            ASSERT_EQ(path.scanner.sized(text, text + stop, '#'), text + (at < stop ? at : stop))
                << path.name << " lead " << lead << " at " << at << " stop " << stop;
          }
        }
      }
    }
  }
}

TEST(MarkerScan, RandomTextsAgreeWithTheReferenceOnEveryPath) {
  std::mt19937 random(18);
  AlignedBlock block(4200);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t length = random() % 4100;
    const std::size_t lead = random() % 64;
    const unsigned hashes = random() % 400 + 1;  // one '#' in about so many bytes
    const unsigned zeros = random() % 4000 + 1;
    char* text = block.base + lead;
    for (std::size_t i = 0; i < length; ++i) {
      const unsigned r = random();
      text[i] =
          r % hashes == 0 ? '#' : (r / 7 % zeros == 0 ? '\0' : static_cast<char>(r % 251 + 1));
    }
    text[length] = 0;
    const std::size_t from = length == 0 ? 0 : random() % length;
    const char* expected = ReferenceScan(text + from, text + length, '#');
    const char* terminatedExpected = ReferenceScan(text + from, text + length + 1, '#');
    for (const Path& path : Paths()) {
      if (!path.available) continue;
      ASSERT_EQ(path.scanner.sized(text + from, text + length, '#'), expected) << path.name;
      ASSERT_EQ(path.scanner.terminated(text + from, '#'), terminatedExpected) << path.name;
    }
  }
  // The public functions run the chosen path.
  const std::string text = "abc#def";
  EXPECT_EQ(FindByteOrZero(text.data(), text.data() + text.size(), '#'), text.data() + 3);
  EXPECT_EQ(FindByteOrZeroTerminated(text.data(), 'q'), text.data() + text.size());
}

// Texts whose last byte is the last of a page with an unreadable page behind it.
TEST(MarkerScan, NeverReadsIntoThePageBehindTheText) {
  const long page = sysconf(_SC_PAGESIZE);
  void* area = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(area, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(area) + page, page, PROT_NONE), 0);
  char* pageEnd = static_cast<char*>(area) + page;
  std::memset(area, 'x', page);
  for (const Path& path : Paths()) {
    if (!path.available) continue;
    for (std::size_t length = 1; length < 1100; ++length) {
      char* text = pageEnd - length;
      pageEnd[-1] = 0;
      ASSERT_EQ(path.scanner.terminated(text, '#'), pageEnd - 1) << path.name << " " << length;
      pageEnd[-1] = 'x';
      ASSERT_EQ(path.scanner.sized(text, pageEnd, '#'), pageEnd) << path.name << " " << length;
      const std::string framed = kStart + "p" + kEnd;
      if (length >= framed.size()) {
        std::memcpy(pageEnd - framed.size(), framed.data(), framed.size());
        ULONG offset = 0;
        EXPECT_EQ(scan::FindFramedPayloadSizedWith(path.scanner, reinterpret_cast<BYTE*>(text),
                                                   length, &offset, FALSE),
                  framed.size());
        EXPECT_EQ(offset, length - framed.size());
        std::memset(pageEnd - framed.size(), 'x', framed.size());
      }
    }
  }
  munmap(area, 2 * page);
}

struct Outcome {
  ULONG length;
  ULONG offset;
  std::string bytes;  // the buffer afterwards, decoded in place or not
};

// Both forms of the search on the path, on a copy each: the terminated form on the text and
// its terminator, the sized one on exactly the text's bytes (a heap block of that size).
void ExpectLikeTheReference(const Path& path, const std::string& text, BOOL decode,
                            const std::string& label) {
  std::vector<BYTE> reference(text.begin(), text.end());
  reference.push_back(0);
  Outcome expected{};
  expected.length = ReferenceFramed(reference.data(), &expected.offset, decode);
  expected.bytes.assign(reference.begin(), reference.end() - 1);

  std::vector<BYTE> terminated(text.begin(), text.end());
  terminated.push_back(0);
  ULONG offset = 77;
  ULONG length = scan::FindFramedPayloadWith(path.scanner, terminated.data(), &offset, decode);
  EXPECT_EQ(length, expected.length) << path.name << " terminated, " << label;
  EXPECT_EQ(offset, expected.offset) << path.name << " terminated, " << label;
  EXPECT_EQ(std::string(terminated.begin(), terminated.end() - 1), expected.bytes)
      << path.name << " terminated, " << label;

  std::unique_ptr<BYTE[]> sized(new BYTE[text.size() + 1]);  // never empty for new[]
  std::memcpy(sized.get(), text.data(), text.size());
  offset = 77;
  length =
      scan::FindFramedPayloadSizedWith(path.scanner, sized.get(), text.size(), &offset, decode);
  EXPECT_EQ(length, expected.length) << path.name << " sized, " << label;
  EXPECT_EQ(offset, expected.offset) << path.name << " sized, " << label;
  EXPECT_EQ(std::string(sized.get(), sized.get() + text.size()), expected.bytes)
      << path.name << " sized, " << label;
}

TEST(FramedSearchPaths, EdgeCasesAgreeWithTheReference) {
  const std::string framed = kStart + "payload" + kEnd;
  const std::string qp = "From: a\r\n" + kHeader + "\r\n\r\n";
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"only markers", kStart + kEnd},
      {"markers at the very start", framed + " tail"},
      {"markers at the very end", "lead " + framed},
      {"empty payload after a long run", std::string(5000, 'a') + kStart + kEnd},
      {"start marker without end", "x" + kStart + "payload"},
      {"end before start only", kEnd + "x" + kStart},
      {"end before start, then both", kEnd + kStart + "p" + kEnd},
      {"partial start marker first", kStart.substr(0, 20) + framed},
      {"repeated marker prefixes", "##043f##043f945b" + kStart.substr(0, 33) + "#" + framed},
      {"start marker cut by the end", "abc" + kStart.substr(0, 33)},
      {"end marker cut by the end", framed.substr(0, framed.size() - 1)},
      {"second start inside", kStart + "a" + kStart + "b" + kEnd},
      {"shared closing hash", kStart + kEnd.substr(1)},
      {"zero inside the start marker", kStart.substr(0, 10) + '\0' + kStart.substr(11) + kEnd},
      {"zero in front of the markers", std::string("ab\0", 3) + framed},
      {"zero behind the markers", framed + std::string("\0tail", 5)},
      {"decoded", qp + kStart + "=41=3D" + kEnd + "\r\n"},
      {"hard break cuts the end marker", qp + kStart + "ab\r\ncd" + kEnd},
      {"hashes only", std::string(3000, '#')},
  };
  // Markers on every side of the vector and step widths.
  for (std::size_t at :
       {31u, 32u, 33u, 63u, 64u, 65u, 255u, 256u, 479u, 511u, 512u, 513u, 4095u, 4096u}) {
    cases.push_back({"start at " + std::to_string(at), std::string(at, 'z') + framed});
    cases.push_back({"end split at " + std::to_string(at),
                     std::string(at > 40 ? at - 40 : 0, 'z') + kStart + "p" + kEnd + "q"});
  }
  for (const Path& path : Paths()) {
    if (!path.available) continue;
    for (const auto& [label, text] : cases) {
      for (const BOOL decode : {FALSE, TRUE}) ExpectLikeTheReference(path, text, decode, label);
    }
  }
}

// Texts built from markers, their prefixes and near misses, hashes, zeros and the characters
// the decoder reacts to, at random lengths.
TEST(FramedSearchPaths, RandomTextsAgreeWithTheReference) {
  std::mt19937 random(4);
  const std::string pieces[] = {kStart,  kEnd,   kHeader + "\r\n",    "#", "##", "=41",
                                "=\r\n", "\r\n", std::string(1, '\0')};
  for (int round = 0; round < 4000; ++round) {
    std::string text;
    const std::size_t target = random() % (round % 10 == 0 ? 5000 : 700);
    while (text.size() < target) {
      const unsigned r = random() % 100;
      if (r < 60) {
        text.append(random() % 80 + 1, static_cast<char>('a' + random() % 26));
      } else if (r < 75) {
        const std::string& marker = random() % 2 == 0 ? kStart : kEnd;
        text += marker.substr(0, random() % marker.size() + 1);  // a prefix or the whole
      } else if (r < 80) {
        std::string marker = random() % 2 == 0 ? kStart : kEnd;
        marker[random() % marker.size()] ^= 1;  // a near miss
        text += marker;
      } else if (r < 99) {
        const std::string& piece = pieces[random() % 8];
        text += piece;
      } else {
        text += pieces[8];
      }
    }
    for (const Path& path : Paths()) {
      if (!path.available) continue;
      ExpectLikeTheReference(path, text, random() % 2 == 0 ? TRUE : FALSE,
                             "round " + std::to_string(round));
    }
    if (HasFailure()) return;
  }
}

TEST(FramedSearchPaths, NullBuffersFindNothing) {
  for (const Path& path : Paths()) {
    if (!path.available) continue;
    ULONG offset = 5;
    EXPECT_EQ(scan::FindFramedPayloadWith(path.scanner, nullptr, &offset, TRUE), 0u);
    EXPECT_EQ(offset, 0u);
    offset = 5;
    EXPECT_EQ(scan::FindFramedPayloadSizedWith(path.scanner, nullptr, 10, &offset, TRUE), 0u);
    EXPECT_EQ(offset, 0u);
  }
}

}  // namespace
}  // namespace tarnmail
