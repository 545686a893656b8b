/*
 * Checks the wide and byte string helpers, the runtime allocator with its injected faults, and the
 * local heap. Comparison and search run from tables, with each result reduced to a sign or an
 * index so that one integer states what is expected. The two allocation tests use a fault setting
 * that outlives a single call, so each clears it again, and what they allocate goes back through
 * the free function of its own family.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "platform/ce/runtime.h"
#include "platform/ce/testing.h"

namespace {

// Turns a comparison result into -1, 0 or 1, so the table fixes only the order and not the size of
// the difference: 5 gives 1 - 0 = 1.
int Sign(int v) {
  return (v > 0) - (v < 0);
}

// Both expectations are signs as Sign() returns them, for a compared with b.
struct CompareCase {
  const WCHAR* a;
  const WCHAR* b;
  int exact;
  int noCase;
};

class WideComparison : public testing::TestWithParam<CompareCase> {};

TEST_P(WideComparison, WithAndWithoutCase) {
  const CompareCase& c = GetParam();
  EXPECT_EQ(Sign(WideCompare(c.a, c.b)), c.exact);
  EXPECT_EQ(Sign(WideCompareNoCase(c.a, c.b)), c.noCase);
  // Swapping the operands must flip the sign; a comparison that only told equal from different
  // would pass the line above for some rows but fail here.
  EXPECT_EQ(Sign(WideCompareNoCase(c.b, c.a)), -c.noCase);
}

// The '[' row fixes the direction of folding: against 'a' (0x61) it sorts first, but folding to
// upper case would compare it with 'A' (0x41) and turn the sign round. U+00D7 and U+00F7 are 0x20
// apart just like the letter pairs, so a fold by range alone would wrongly make them equal. The
// last row puts null before the empty string, not equal to it.
INSTANTIATE_TEST_SUITE_P(
    Strings, WideComparison,
    testing::Values(CompareCase{u"Service E-Mail", u"service e-mail", -1, 0},
                    CompareCase{u"IPM.Note", u"IPM.NOTE", 1, 0},
                    CompareCase{u"\u00C4rger", u"\u00E4RGER", -1, 0},  // Latin-1 letters fold
                    CompareCase{u"\u00D7", u"\u00F7", -1, -1},         // signs do not
                    CompareCase{u"message.dat", u"message.da", 1, 1},
                    CompareCase{u"a", u"b", -1, -1}, CompareCase{u"", u"", 0, 0},
                    CompareCase{u"[", u"a", -1, -1},  // '[' lies between 'Z' and 'a'
                    CompareCase{nullptr, u"", -1, -1}));

struct FindCase {
  const WCHAR* haystack;
  const WCHAR* needle;
  int at;  // -1: not found
};

class WideSearch : public testing::TestWithParam<FindCase> {};

TEST_P(WideSearch, FirstOccurrence) {
  const FindCase& c = GetParam();
  const WCHAR* found = WideFind(c.haystack, c.needle);
  // The index counts code units from the haystack's start, so -1 cannot be mistaken for a hit.
  EXPECT_EQ(found ? static_cast<int>(found - c.haystack) : -1, c.at);
}

// In "aab" the match begun at index 0 fails on the second 'a', and the search has to start again
// at index 1. An empty needle is found at once, at 0.
INSTANTIATE_TEST_SUITE_P(Strings, WideSearch,
                         testing::Values(FindCase{u"SM:x;CN=key;", u";CN=", 4},
                                         FindCase{u"SM:x;cn=key;", u";CN=", -1},
                                         FindCase{u"abab", u"ab", 0}, FindCase{u"ab", u"abc", -1},
                                         FindCase{u"abc", u"", 0}, FindCase{u"", u"a", -1},
                                         FindCase{u"aab", u"ab", 1}));

TEST(WideStrings, LengthFindCharAndBoundedCopy) {
  EXPECT_EQ(WideLength(u"abc"), 3u);
  EXPECT_EQ(WideLength(nullptr), 0u);
  const WCHAR* s = u"a;b";
  EXPECT_EQ(WideFindChar(s, u';'), s + 1);
  EXPECT_EQ(WideFindChar(s, u'x'), nullptr);

  WCHAR buffer[4];
  // The limit of 10 exceeds the text, so copying ends at the terminator: three units and the zero
  // fill the buffer exactly.
  EXPECT_EQ(WideCopyBounded(buffer, 4, u"abc", 10), 0);
  EXPECT_EQ(WideCompare(buffer, u"abc"), 0);
  EXPECT_EQ(WideCopyBounded(buffer, 4, u"abcdef", 2), 0);
  // The buffer still held "abc", so this also shows that a zero was written behind the two copied
  // units.
  EXPECT_EQ(WideCompare(buffer, u"ab"), 0);
  EXPECT_NE(WideCopyBounded(buffer, 4, u"abcd", 10), 0);  // no room for the terminator
  // A failed copy leaves an empty string, not the "ab" from before.
  EXPECT_EQ(buffer[0], 0);
  EXPECT_NE(WideCopyBounded(buffer, 0, u"a", 1), 0);
}

TEST(ByteStrings, FindInTextAndInRanges) {
  const char* text = "head\r\n#start#payload";
  EXPECT_EQ(ByteFind(text, "#start#"), text + 6);
  EXPECT_EQ(ByteFind(text, "#end#"), nullptr);
  const BYTE range[] = {'a', 0, 'b', 'c', 0, 'd'};
  const BYTE needle[] = {'c', 0, 'd'};
  // Zero bytes are ordinary data in the range form, both in the range and in the needle.
  EXPECT_EQ(ByteFindRange(range, sizeof range, needle, sizeof needle), range + 3);
  EXPECT_EQ(ByteFindRange(range, 5, needle, sizeof needle), nullptr);  // runs past the range
  EXPECT_EQ(ByteFindRange(range, sizeof range, needle, 0), range);
}

TEST(Allocation, FaultAtTheNthCall) {
  // The count runs over both kinds of call: the duplicate is the second allocation and fails,
  // while the third succeeds because the fault strikes once.
  ce::testing::FailAllocationAt(2);
  void* first = RuntimeAllocate(8);
  WCHAR* second = WideDuplicate(u"text");
  void* third = RuntimeAllocate(8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_EQ(ce::testing::AllocationCount(), 3u);
  EXPECT_EQ(ce::testing::FailedAllocationCount(), 1u);
  RuntimeFree(first);
  RuntimeFree(third);
  ce::testing::ClearAllocationFaults();
}

TEST(Allocation, PersistentFaults) {
  // With true, the second call and those after it fail until the faults are cleared.
  ce::testing::FailAllocationAt(2, true);
  void* first = RuntimeAllocate(8);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(RuntimeAllocate(8), nullptr);
  EXPECT_EQ(WideDuplicate(u"x"), nullptr);
  EXPECT_EQ(ce::testing::FailedAllocationCount(), 2u);
  RuntimeFree(first);
  ce::testing::ClearAllocationFaults();
  WCHAR* copy = WideDuplicate(u"copy");
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(WideCompare(copy, u"copy"), 0);
  WideFree(copy);
  EXPECT_EQ(WideDuplicate(nullptr), nullptr);
}

TEST(LocalHeap, ZeroedBlocksAndFree) {
  auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_ZEROINIT, 32));
  ASSERT_NE(block, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(block[i], 0);
  EXPECT_EQ(LocalFree(block), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST(LocalHeapDeathTest, FreeingThroughTheWrongFamilyStops) {
  // The threadsafe style runs the test afresh in a new process instead of continuing in a bare
  // fork, which matters when other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  void* block = RuntimeAllocate(4);
  EXPECT_DEATH(LocalFree(block), "LocalFree");
  // The death happened in the child process, so this process still owns the block.
  RuntimeFree(block);
}

}  // namespace
