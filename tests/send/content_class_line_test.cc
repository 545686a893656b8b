/*
 * Feeds message classes to BuildContentClassLine and compares the wide string it returns with the
 * expected line, or with null where no line is due. Each table row pairs a class with an optional
 * result, and the parameterized test releases whatever came back. A separate test makes an
 * allocation fail and expects null again.
 */
#include "send/content_class_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "frame/allocation.h"
#include "platform/ce/testing.h"

namespace tarnmail {
namespace {

struct LineCase {
  std::u16string messageClass;
  // An absent value stands for a null return, not for an empty string.
  std::optional<std::u16string> line;
};

class ContentClassLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(ContentClassLine, FollowsThePrefixRule) {
  WCHAR* line = BuildContentClassLine(GetParam().messageClass.c_str());
  if (!GetParam().line) {
    EXPECT_EQ(line, nullptr);
  } else {
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::u16string(line), *GetParam().line);
  }
  // The caller owns the returned array; rows without a line bring null here too.
  DeleteArray(line);
}

const std::u16string kPrefix = u"Content-Class: urn:content-class:custom.";

INSTANTIATE_TEST_SUITE_P(
    Table, ContentClassLine,
    ::testing::Values(LineCase{u"IPM.Note.Custom.ServiceEmail", kPrefix + u"ServiceEmail"},
                      LineCase{u"IPM.Note", kPrefix + u"IPM.Note"},
                      LineCase{u"IPM.Note.Custom.", std::nullopt},
                      // Another case is not the prefix: the whole class follows.
                      LineCase{u"ipm.note.custom.ServiceEmail",
                               kPrefix + u"ipm.note.custom.ServiceEmail"},
                      // The prefix counts only at the start.
                      LineCase{u"X.IPM.Note.Custom.Y", kPrefix + u"X.IPM.Note.Custom.Y"},
                      LineCase{u"", std::nullopt}));

TEST(ContentClassLineMemory, NoMemoryGivesNoLine) {
  ce::testing::FailAllocationAt(1);
  EXPECT_EQ(BuildContentClassLine(u"IPM.Note"), nullptr);
  // One failed allocation proves that the null came from the fault and not from the class.
  EXPECT_EQ(ce::testing::FailedAllocationCount(), 1u);
  ce::testing::ClearAllocationFaults();
}

}  // namespace
}  // namespace tarnmail
