/*
 * Runs AddRecipients on a message created in the fixture's outbox, then reads back the stored
 * recipient entries and the log of store calls. The table covers how the text is split at
 * semicolons and how blanks are treated, and checks the size of the single block that holds the
 * list. The remaining tests make the allocation or the store call fail, or pass null, and check
 * the result and how far the call got.
 */
#include "send/recipients.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Op;
using admin::Prop;

class RecipientsTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    outbox_ = OpenFolder(Outbox());
    ASSERT_NE(outbox_, nullptr);
    ASSERT_EQ(outbox_->CreateMessage(nullptr, 0, &message_), S_OK);
    ASSERT_EQ(admin::Contents(Outbox()).size(), 1u);
    messageId_ = admin::Contents(Outbox())[0];
    // The setup's own calls are dropped, so the counts in the tests cover AddRecipients alone.
    admin::ClearCallLog();
  }
  // Setup can stop at a failed assertion with either pointer still null, hence the checks. Both
  // objects are released before the base class takes the store down.
  void TearDown() override {
    if (message_ != nullptr) message_->Release();
    if (outbox_ != nullptr) outbox_->Release();
    StoreFixture::TearDown();
  }

  IMAPIFolder* outbox_ = nullptr;
  IMessage* message_ = nullptr;
  ObjectId messageId_ = 0;
};

struct RecipientCase {
  const char* name;
  std::u16string text;
  // The expected entries in order; an empty string is an entry of its own, while an empty vector
  // means no entries.
  std::vector<std::u16string> addresses;
};

class RecipientParsing : public RecipientsTest,
                         public ::testing::WithParamInterface<RecipientCase> {};

TEST_P(RecipientParsing, GivesTheStoreOneEntryPerAddress) {
  const RecipientCase& c = GetParam();
  ASSERT_EQ(AddRecipients(message_, c.text.c_str()), S_OK);

  const std::vector<std::vector<Prop>> recipients = admin::Recipients(messageId_);
  ASSERT_EQ(recipients.size(), c.addresses.size());
  for (std::size_t i = 0; i < recipients.size(); ++i) {
    // Vectors compare in order, so the three properties must also arrive in this sequence.
    const std::vector<Prop> expected = {Prop::Long(PR_RECIPIENT_TYPE, MAPI_TO),
                                        Prop::Unicode(PR_ADDRTYPE_W, u"SMTP"),
                                        Prop::Unicode(PR_EMAIL_ADDRESS_W, c.addresses[i])};
    EXPECT_EQ(recipients[i], expected) << "entry " << i;
  }

  // One block for the whole list, sized from the separators and the length.
  const std::vector<admin::Call> allocations =
      admin::FindCalls({Op::kMAPIAllocateBuffer, {}, {}, {}});
  ASSERT_EQ(allocations.size(), 1u);
  std::size_t n = 0;
  if (!c.text.empty()) {
    n = 1;
    for (char16_t ch : c.text) n += ch == u';' ? 1 : 0;
  }
  // The count n is an upper bound, since a trailing separator adds to it without giving an entry.
  // For "a@x;b@y", n is 2 and the length 7, so the block holds CbADRLIST(2), 6 property values and
  // 12 characters.
  const std::size_t expected = CbADRLIST(static_cast<ULONG>(n)) + 3 * n * sizeof(SPropValue) +
                               (n + c.text.size() + 3) * sizeof(WCHAR);
  EXPECT_EQ(allocations[0].size, expected);
  const std::vector<admin::Call> modify = admin::FindCalls({Op::kModifyRecipients, {}, {}, {}});
  // The store is called once even when the list came out empty, as for "   ".
  ASSERT_EQ(modify.size(), 1u);
  EXPECT_EQ(modify[0].flags, MODRECIP_ADD);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RecipientParsing,
    ::testing::Values(RecipientCase{"one", u"a@x", {u"a@x"}},
                      RecipientCase{"two", u"a@x;b@y", {u"a@x", u"b@y"}},
                      RecipientCase{"trailingSeparatorEndsTheList", u"a@x;", {u"a@x"}},
                      RecipientCase{"leadingBlanksSkipped", u"  a@x;   b@y", {u"a@x", u"b@y"}},
                      RecipientCase{"trailingBlanksKept", u"a@x  ;b@y ", {u"a@x  ", u"b@y "}},
                      RecipientCase{"doubleSeparator", u"a@x;;b@y", {u"a@x", u"", u"b@y"}},
                      RecipientCase{"blankEntry", u"a@x; ;b@y", {u"a@x", u"", u"b@y"}},
                      RecipientCase{"separatorFirst", u";a@x", {u"", u"a@x"}},
                      RecipientCase{"blanksOnly", u"   ", {}}, RecipientCase{"empty", u"", {}},
                      RecipientCase{"tabKept", u"\ta@x;b@y\t", {u"\ta@x", u"b@y\t"}}),
    [](const ::testing::TestParamInfo<RecipientCase>& p) { return std::string(p.param.name); });

TEST_F(RecipientsTest, NoBlockIsOutOfMemory) {
  admin::FailCall(Op::kMAPIAllocateBuffer, admin::kAnyObject, 1, MAPI_E_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(AddRecipients(message_, u"a@x"), E_OUTOFMEMORY);
  EXPECT_EQ(admin::CountCalls(Op::kModifyRecipients), 0u);
}

TEST_F(RecipientsTest, TheStoreRefusalIsTheResultAndTheBlockIsFreed) {
  // This value is neither E_FAIL nor E_OUTOFMEMORY, so a match shows that the store's own code
  // came through unchanged.
  const HRESULT refused = MakeHResult(0x80040119u);
  admin::FailCall(Op::kModifyRecipients, admin::kAnyObject, 1, refused);
  EXPECT_EQ(AddRecipients(message_, u"a@x;b@y"), refused);
  EXPECT_TRUE(admin::Recipients(messageId_).empty());
  // The fixture's leak check covers the block.
}

TEST_F(RecipientsTest, NoMessageOrTextFails) {
  EXPECT_EQ(AddRecipients(nullptr, u"a@x"), E_FAIL);
  EXPECT_EQ(AddRecipients(message_, nullptr), E_FAIL);
  // Both arguments are checked before the block is requested.
  EXPECT_EQ(admin::CountCalls(Op::kMAPIAllocateBuffer), 0u);
}

}  // namespace
}  // namespace tarnmail
