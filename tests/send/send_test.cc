// The two send exports end to end through the store: what a sent message carries, the checks
// that refuse a send before the store is touched, and what each failing store call leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "frame/transport_state.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "send/transport_submission.h"
#include "store/special_folder.h"
#include "store/store_write_lock.h"
#include "tarnmail.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Op;
using admin::Prop;

const std::u16string kBody =
    u"#043f945bde8c4c49a0cbe15d35abf0a4#hi#160d219e19fc456d87b41d34e93ddd35#";
// The zero in the middle would cut the data to three bytes if it were handled as a terminated
// string.
const std::vector<BYTE> kData = {1, 2, 3, 0, 5, 6};

// Holds an open store and two ready-made sends, one per export, so that a test differs from the
// plain case only in the fault or argument it sets. SendFailure builds on the same setup.
class SendTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // The outgoing folder's id is cached before any fault is set, so the faults below meet
    // only the send's own calls.
    const SPropValue* id = nullptr;
    ASSERT_GE(GetSpecialFolderId(SpecialFolder::OutgoingFolder, &id), 0);
    ASSERT_NE(id, nullptr);
    // Tests index into the log or require it to be empty, so it has to start with the send's own
    // calls.
    admin::ClearCallLog();
  }

  // The size is given in wide characters and leaves out the terminator. The class is the one
  // argument that tests vary, because the content-class line depends on it.
  static HRESULT SendBody(const WCHAR* messageClass = u"IPM.Note.Custom.ServiceEmail") {
    return SendInBody(u"far@end", u"SM:1;CN=key;", messageClass, kBody.data(),
                      static_cast<uint32_t>(kBody.size()));
  }
  // Here the size is in bytes, unlike the body's: the six bytes of kData are passed as 6.
  static HRESULT SendAttachment() {
    return SendAsAttachment(u"far@end", u"SM:1;CN=key;", u"IPM.Note", kData.data(),
                            static_cast<uint32_t>(kData.size()), u"message.dat");
  }

  std::vector<ObjectId> Outgoing() const { return admin::Contents(Outbox()); }
  // An ASSERT cannot be used in a function that returns a value, so a wrong count is only
  // recorded. With no message the result is kNoObject, which avoids indexing an empty vector.
  ObjectId OnlyOutgoing() const {
    const std::vector<ObjectId> all = Outgoing();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? admin::kNoObject : all[0];
  }
};

TEST_F(SendTest, InBodyWritesEnvelopeFlagsRecipientAndBody) {
  ASSERT_EQ(SendBody(), S_OK);
  const ObjectId m = OnlyOutgoing();
  EXPECT_TRUE(admin::IsSubmitted(m));
  EXPECT_EQ(admin::GetLong(m, PR_MESSAGE_FLAGS), 0x28);
  EXPECT_EQ(admin::GetLong(m, PR_MSG_STATUS), 0x00020000);
  EXPECT_EQ(admin::GetUnicode(m, PR_SUBJECT_W), u"SM:1;CN=key;");
  EXPECT_EQ(admin::GetUnicode(m, PR_MESSAGE_CLASS_W), u"IPM.Note.Custom.ServiceEmail");
  EXPECT_EQ(admin::GetUnicode(m, PR_CE_CONTENT_CLASS_LINE_W),
            u"Content-Class: urn:content-class:custom.ServiceEmail");
  for (ULONG tag :
       {g_Transport.NamedPropTags[DeleteAfterSend], g_Transport.NamedPropTags[PermanentDelete]}) {
    // These tags are looked up at run time, and zero means that the name was not registered. The
    // send skips the flags in that case, so the tags are checked first.
    ASSERT_NE(tag, 0u);
    const std::optional<Prop> flag = admin::GetProp(m, tag);
    ASSERT_TRUE(flag.has_value());
    EXPECT_TRUE(flag->AsBool());
  }
  ASSERT_EQ(admin::Recipients(m).size(), 1u);
  EXPECT_TRUE(admin::Attachments(m).empty());
  const std::optional<std::vector<BYTE>> body = admin::GetStreamBytes(m, PR_BODY_W);
  ASSERT_TRUE(body.has_value());
  // Two bytes per character and nothing more: the terminator is not stored.
  EXPECT_EQ(body->size(), 2 * kBody.size());
  EXPECT_EQ(std::memcmp(body->data(), kBody.data(), body->size()), 0);

  // The envelope is one write, in this order; the named flags a second, DeleteAfterSend first.
  const std::vector<admin::Call> writes = admin::FindCalls({Op::kSetProps, m, {}, {}});
  // Filtering on the message leaves exactly two property writes; recipients and body go through
  // other calls.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].tags, (std::vector<ULONG>{PR_MESSAGE_FLAGS, PR_MSG_STATUS, PR_SUBJECT_W,
                                                PR_MESSAGE_CLASS_W, PR_CE_CONTENT_CLASS_LINE_W}));
  EXPECT_EQ(writes[1].tags, (std::vector<ULONG>{g_Transport.NamedPropTags[DeleteAfterSend],
                                                g_Transport.NamedPropTags[PermanentDelete]}));
}

TEST_F(SendTest, AsAttachmentWritesNameMethodAndData) {
  ASSERT_EQ(SendAttachment(), S_OK);
  const ObjectId m = OnlyOutgoing();
  EXPECT_TRUE(admin::IsSubmitted(m));
  const std::vector<ObjectId> attachments = admin::Attachments(m);
  ASSERT_EQ(attachments.size(), 1u);
  EXPECT_EQ(admin::GetUnicode(attachments[0], PR_ATTACH_FILENAME_W), u"message.dat");
  EXPECT_EQ(admin::GetLong(attachments[0], PR_ATTACH_METHOD), 1);
  EXPECT_EQ(admin::GetStreamBytes(attachments[0], PR_ATTACH_DATA_BIN), kData);
  // A missing body and an empty one both pass; only a body that holds bytes fails.
  EXPECT_FALSE(admin::GetStreamBytes(m, PR_BODY_W).has_value() &&
               !admin::GetStreamBytes(m, PR_BODY_W)->empty());
  // The filter is the attachment's id, so the message's own two writes are not counted here.
  const std::vector<admin::Call> writes = admin::FindCalls({Op::kSetProps, attachments[0], {}, {}});
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].tags, (std::vector<ULONG>{PR_ATTACH_FILENAME_W, PR_ATTACH_METHOD}));
}

// StoreWriteMutex is held once from the creation to the last small write, the attachment's
// made and named as well (each write's own take nests in that hold), is let go while the
// payload's bytes are streamed, and is taken again for the submission.
TEST_F(SendTest, StoreWriteMutexSpansTheSmallWritesButNotThePayload) {
  // How many times this thread holds it in the kernel: released until it is no longer its own,
  // then taken back as often.
  auto depth = [] {
    int n = 0;
    while (ReleaseMutex(g_Transport.StoreWriteMutex)) ++n;
    // The count must be restored exactly, because this runs in the middle of a send that will
    // still release its own holds.
    for (int i = 0; i < n; ++i) WaitForSingleObject(g_Transport.StoreWriteMutex, 0);
    return n;
  };
  // At each call: the kernel's count, then how many of the library's holds cover it. Inside
  // the send's own hold a write's hold is the second one, and costs no kernel call.
  using Seen = std::tuple<Op, int, int>;
  for (const bool attachment : {false, true}) {
    SCOPED_TRACE(attachment ? "attachment" : "body");
    std::vector<Seen> seen;
    for (Op op : {Op::kCreateMessage, Op::kSetProps, Op::kModifyRecipients, Op::kCreateAttach,
                  Op::kOpenProperty, Op::kStreamWrite, Op::kSubmitMessage}) {
      // The hook runs before the first call of each operation only, so later SetProps calls, such
      // as the one for the named flags, add no entry. In the body round the kCreateAttach hook is
      // never reached.
      admin::RunBeforeCall(op, admin::kAnyObject, 1, [&seen, op, depth] {
        seen.emplace_back(op, depth(), StoreWriteLock::HeldOnThisThread());
      });
    }
    ASSERT_EQ(attachment ? SendAttachment() : SendBody(), S_OK);
    std::vector<Seen> expected = {
        {Op::kCreateMessage, 1, 2}, {Op::kSetProps, 1, 2}, {Op::kModifyRecipients, 1, 2}};
    // Creating the attachment takes no hold of its own, so only the send's outer one covers it.
    // The submission below shows the same pair, 1 and 1, while the three writes above have a
    // nested second hold.
    if (attachment) expected.emplace_back(Op::kCreateAttach, 1, 1);
    expected.insert(
        expected.end(),
        {{Op::kOpenProperty, 0, 0}, {Op::kStreamWrite, 0, 0}, {Op::kSubmitMessage, 1, 1}});
    EXPECT_EQ(seen, expected) << admin::DumpCallLog();
    // Every hold has been given back by the time the send returns.
    EXPECT_EQ(depth(), 0);
    EXPECT_EQ(StoreWriteLock::HeldOnThisThread(), 0);
    // The hooks keep a reference to this round's vector, so they must not survive into the next
    // round.
    admin::ClearFaults();
  }
}

// The content-class line is the send's one allocation of its own: it is made before the
// message's creation, so nothing is allocated while StoreWriteMutex is held for the writes.
TEST_F(SendTest, TheSendAllocatesNothingOfItsOwnOnceTheMessageIsCreated) {
  for (const bool attachment : {false, true}) {
    SCOPED_TRACE(attachment ? "attachment" : "body");
    std::vector<std::size_t> counts;
    // Two readings are taken inside the send, and a third follows after it has returned.
    for (Op op : {Op::kCreateMessage, Op::kSubmitMessage}) {
      admin::RunBeforeCall(op, admin::kAnyObject, 1,
                           [&counts] { counts.push_back(ce::testing::AllocationCount()); });
    }
    ce::testing::FailAllocationAt(0);  // counts only
    ASSERT_EQ(attachment ? SendAttachment() : SendBody(), S_OK);
    counts.push_back(ce::testing::AllocationCount());
    ce::testing::ClearAllocationFaults();
    // Three readings of 1 mean one allocation before the creation, none up to the submission and
    // none after it.
    EXPECT_EQ(counts, std::vector<std::size_t>(3, 1u));
    // The property's presence shows that the one allocation did produce the line.
    EXPECT_TRUE(admin::GetProp(OnlyOutgoing(), PR_CE_CONTENT_CLASS_LINE_W).has_value());
    admin::ClearFaults();
    // OnlyOutgoing expects a single message, so this round's has to go before the next send.
    admin::DeleteObject(OnlyOutgoing());
  }
}

TEST_F(SendTest, BodySizeCountsWideCharacters) {
  ASSERT_EQ(SendInBody(u"a@b", u"s", u"IPM.Note", kBody.data(), 5), S_OK);
  // Five characters become ten bytes; a size taken as bytes would have stored five.
  EXPECT_EQ(admin::GetStreamBytes(OnlyOutgoing(), PR_BODY_W)->size(), 10u);
}

TEST_F(SendTest, ClassWithoutSuffixHasNoContentClassLine) {
  // The class ends where the prefix ends, so there is no line to write. That does not fail the
  // send: the property is left out, and the envelope write carries four tags instead of five.
  ASSERT_EQ(SendBody(u"IPM.Note.Custom."), S_OK);
  const ObjectId m = OnlyOutgoing();
  EXPECT_FALSE(admin::GetProp(m, PR_CE_CONTENT_CLASS_LINE_W).has_value());
  EXPECT_EQ(admin::FindCalls({Op::kSetProps, m, {}, {}})[0].tags.size(), 4u);
}

TEST_F(SendTest, UnregisteredNamedFlagsAreSkipped) {
  const ULONG deleteAfterSend = g_Transport.NamedPropTags[DeleteAfterSend];
  // One missing tag drops both flags. DeleteAfterSend is still registered, yet it is not written
  // either, and the second SetProps call is not made at all.
  g_Transport.NamedPropTags[PermanentDelete] = 0;
  ASSERT_EQ(SendBody(), S_OK);
  const ObjectId m = OnlyOutgoing();
  EXPECT_TRUE(admin::IsSubmitted(m));
  EXPECT_FALSE(admin::GetProp(m, deleteAfterSend).has_value());
  EXPECT_EQ(admin::FindCalls({Op::kSetProps, m, {}, {}}).size(), 1u);
}

// Each refused argument: E_FAIL and not one store call.
TEST_F(SendTest, ExportChecksRefuseBeforeTheStore) {
  const WCHAR* ok = u"x";
  const BYTE* data = kData.data();
  // Each row spoils one argument and keeps the others valid, so a refusal points to that argument.
  // Doubled in 32 bits, 0x80000000 wraps to 0 and 0xFFFFFFFF to 0xFFFFFFFE, so both sizes have to
  // be refused before the multiplication is relied on.
  const std::vector<std::function<HRESULT()>> refused = {
      [&] { return SendInBody(nullptr, ok, ok, data, 1); },
      [&] { return SendInBody(u"", ok, ok, data, 1); },
      [&] { return SendInBody(ok, nullptr, ok, data, 1); },
      [&] { return SendInBody(ok, u"", ok, data, 1); },
      [&] { return SendInBody(ok, ok, nullptr, data, 1); },
      [&] { return SendInBody(ok, ok, u"", data, 1); },
      [&] { return SendInBody(ok, ok, ok, nullptr, 1); },
      [&] { return SendInBody(ok, ok, ok, data, 0); },
      // 2 x size would not fit the byte count.
      [&] { return SendInBody(ok, ok, ok, data, 0x80000000u); },
      [&] { return SendInBody(ok, ok, ok, data, 0xFFFFFFFFu); },
      [&] { return SendAsAttachment(nullptr, ok, ok, data, 1, ok); },
      [&] { return SendAsAttachment(ok, u"", ok, data, 1, ok); },
      [&] { return SendAsAttachment(ok, ok, nullptr, data, 1, ok); },
      [&] { return SendAsAttachment(ok, ok, ok, nullptr, 1, ok); },
      [&] { return SendAsAttachment(ok, ok, ok, data, 0, ok); },
      [&] { return SendAsAttachment(ok, ok, ok, data, 1, nullptr); },
      [&] { return SendAsAttachment(ok, ok, ok, data, 1, u""); },
  };
  for (std::size_t i = 0; i < refused.size(); ++i) {
    // The case number is the row's position in the list above, counted from zero.
    EXPECT_EQ(refused[i](), E_FAIL) << "case " << i;
  }
  EXPECT_TRUE(admin::CallLog().empty()) << admin::DumpCallLog();
  EXPECT_TRUE(Outgoing().empty());
}

TEST_F(SendTest, BlanksOnlyRecipientsSendWithoutRecipients) {
  // Three blanks are not an empty string, so the argument check lets them through. The split then
  // finds no address, and the message is sent with an empty recipient list.
  ASSERT_EQ(SendInBody(u"   ", u"s", u"IPM.Note", kBody.data(), 2), S_OK);
  EXPECT_TRUE(admin::Recipients(OnlyOutgoing()).empty());
}

TEST_F(SendTest, AfterTheLastUninitializeSendsFail) {
  // The fixture has already initialized once, so the transport stays open until the second of the
  // two calls to UninitializeTransport.
  ASSERT_EQ(InitializeTransport(), S_OK);  // count 2
  UninitializeTransport();
  ASSERT_EQ(SendBody(), S_OK);  // still open
  UninitializeTransport();      // count 0: closed
  // The successful send has filled the log, which must be empty again before the refused sends are
  // checked.
  admin::ClearCallLog();
  EXPECT_EQ(SendBody(), E_FAIL);
  EXPECT_EQ(SendAttachment(), E_FAIL);
  // The pipeline itself refuses a closed store too.
  EXPECT_EQ(SubmitTransportMessage(u"a", u"s", u"c", kData.data(), 1, 0, nullptr), E_FAIL);
  EXPECT_TRUE(admin::CallLog().empty()) << admin::DumpCallLog();
  // This is the message sent while the count was still 1; the refused sends added none.
  EXPECT_EQ(Outgoing().size(), 1u);
}

// Derives from StoreFixture directly, because SendTest's setup looks up the outgoing folder's id,
// and here the transport is to stay uninitialized.
class SendBeforeInitTest : public testing::StoreFixture {
 protected:
  bool OpenOnSetUp() const override { return false; }
};

TEST_F(SendBeforeInitTest, SendsFailBeforeInitialize) {
  const BYTE data[2] = {1, 2};
  // Both sends describe the same two bytes: one wide character for the body, two bytes for the
  // attachment.
  EXPECT_EQ(SendInBody(u"a@b", u"s", u"IPM.Note", data, 1), E_FAIL);
  EXPECT_EQ(SendAsAttachment(u"a@b", u"s", u"IPM.Note", data, 2, u"message.dat"), E_FAIL);
  EXPECT_TRUE(admin::CallLog().empty()) << admin::DumpCallLog();
  EXPECT_TRUE(admin::Contents(Outbox()).empty());
}

// --- What each failing store call leaves ---------------------------------------------------

enum class Left { kNothing, kUnsent, kSubmitted };

// One failing call and its outcome: what the send returns, and what is then found in the outgoing
// folder.
struct FailureRow {
  const char* name;
  bool attachment;
  // A function rather than a ready fault, so that it is set when the test body runs. Set any
  // earlier, it could be used up by the setup's own store calls.
  std::function<void()> fault;
  HRESULT result;
  Left left;
};

const HRESULT kRefused = MakeHResult(0x80040119u);
// The top bit is clear, so this counts as success. A call that returns it without an object is
// noticed only if the pointer is checked as well, and the send then answers E_FAIL.
const HRESULT kWarning = MakeHResult(0x00040380u);

class SendFailure : public SendTest, public ::testing::WithParamInterface<FailureRow> {};

TEST_P(SendFailure, ResultAndOutgoingFolder) {
  const FailureRow& row = GetParam();
  // The folder id is cached by now, so a fault on the first kOpenEntry meets the send's own
  // opening of the outgoing folder.
  row.fault();
  EXPECT_EQ(row.attachment ? SendAttachment() : SendBody(), row.result) << admin::DumpCallLog();
  const std::vector<ObjectId> left = Outgoing();
  switch (row.left) {
    case Left::kNothing:
      // This covers both a message that was never created and one that was created and then
      // deleted by the clean-up.
      EXPECT_TRUE(left.empty());
      break;
    case Left::kUnsent:
      ASSERT_EQ(left.size(), 1u);
      // The clean-up itself could not finish, so the message stays in the folder without having
      // been submitted.
      EXPECT_FALSE(admin::IsSubmitted(left[0]));
      break;
    case Left::kSubmitted:
      ASSERT_EQ(left.size(), 1u);
      EXPECT_TRUE(admin::IsSubmitted(left[0]));
      break;
  }
  // The clean-up deletes for good: nothing passes through the wastebasket.
  EXPECT_TRUE(admin::Contents(DeletedItems()).empty());
}

// Makes the nth call of this operation, on whichever object, return a failure code. Calls are
// counted per operation, so the number depends on the order in which the send makes them.
void Fail(Op op, unsigned nth = 1, HRESULT result = kRefused) {
  admin::FailCall(op, admin::kAnyObject, nth, result);
}
// Makes the call report success but hand back no object, which a test of the result code alone
// would miss.
void Empty(Op op, unsigned nth = 1, HRESULT result = kWarning) {
  admin::SucceedWithoutObject(op, admin::kAnyObject, nth, 1, result);
}

// For SetProps the number picks the write: 1 is the envelope, 2 the named flags and 3 the
// attachment's name and method. Only the second may fail without stopping the send. In every other
// row the first error is the result, and the message is removed unless the clean-up fails as well.
INSTANTIATE_TEST_SUITE_P(
    Table, SendFailure,
    ::testing::Values(FailureRow{"outgoingFolderOpenFails", false, [] { Fail(Op::kOpenEntry); },
                                 kRefused, Left::kNothing},
                      FailureRow{"outgoingFolderOpensEmpty", false, [] { Empty(Op::kOpenEntry); },
                                 E_FAIL, Left::kNothing},
                      FailureRow{"createMessageFails", false, [] { Fail(Op::kCreateMessage); },
                                 kRefused, Left::kNothing},
                      FailureRow{"createMessageGivesNone", false, [] { Empty(Op::kCreateMessage); },
                                 E_FAIL, Left::kNothing},
                      FailureRow{"envelopeWriteFails", false, [] { Fail(Op::kSetProps, 1); },
                                 kRefused, Left::kNothing},
                      FailureRow{"namedFlagWriteFailsIsIgnored", false,
                                 [] { Fail(Op::kSetProps, 2); }, S_OK, Left::kSubmitted},
                      FailureRow{"addressBlockUnavailable", false,
                                 [] { Fail(Op::kMAPIAllocateBuffer, 1, MAPI_E_NOT_ENOUGH_MEMORY); },
                                 E_OUTOFMEMORY, Left::kNothing},
                      FailureRow{"modifyRecipientsFails", false,
                                 [] { Fail(Op::kModifyRecipients); }, kRefused, Left::kNothing},
                      FailureRow{"bodyOpenFails", false, [] { Fail(Op::kOpenProperty); }, kRefused,
                                 Left::kNothing},
                      FailureRow{"bodyOpensNoStream", false, [] { Empty(Op::kOpenProperty); },
                                 E_FAIL, Left::kNothing},
                      FailureRow{"bodyWriteFails", false, [] { Fail(Op::kStreamWrite); }, kRefused,
                                 Left::kNothing},
                      FailureRow{"bodyCommitFails", false, [] { Fail(Op::kStreamCommit); },
                                 kRefused, Left::kNothing},
                      FailureRow{"createAttachFails", true, [] { Fail(Op::kCreateAttach); },
                                 kRefused, Left::kNothing},
                      FailureRow{"createAttachGivesNone", true, [] { Empty(Op::kCreateAttach); },
                                 E_FAIL, Left::kNothing},
                      FailureRow{"attachmentWriteFails", true, [] { Fail(Op::kSetProps, 3); },
                                 kRefused, Left::kNothing},
                      FailureRow{"attachmentOpenFails", true, [] { Fail(Op::kOpenProperty); },
                                 kRefused, Left::kNothing},
                      FailureRow{"attachmentOpensNoStream", true, [] { Empty(Op::kOpenProperty); },
                                 E_FAIL, Left::kNothing},
                      FailureRow{"attachmentWriteStreamFails", true, [] { Fail(Op::kStreamWrite); },
                                 kRefused, Left::kNothing},
                      FailureRow{"submitFails", false, [] { Fail(Op::kSubmitMessage); }, kRefused,
                                 Left::kNothing},
                      FailureRow{"submitFailsAttachment", true, [] { Fail(Op::kSubmitMessage); },
                                 kRefused, Left::kNothing},
                      FailureRow{"entryIdUnreadableKeepsTheMessage", false,
                                 [] {
                                   // The failed submission starts the clean-up, which needs the
                                   // entry id to delete the message. With the id unreadable the
                                   // message stays, and the caller still gets the submission's
                                   // error.
                                   Fail(Op::kSubmitMessage);
                                   admin::PropertyError(admin::kAnyObject, PR_ENTRYID,
                                                        admin::kForever);
                                 },
                                 kRefused, Left::kUnsent},
                      FailureRow{"deleteFailsKeepsTheMessage", false,
                                 [] {
                                   // Here the deletion is attempted and refused. The result
                                   // remains kRefused from the submission, so MAPI_E_NO_ACCESS
                                   // does not replace the first error.
                                   Fail(Op::kSubmitMessage);
                                   Fail(Op::kDeleteMessages, 1, MAPI_E_NO_ACCESS);
                                 },
                                 kRefused, Left::kUnsent}),
    [](const ::testing::TestParamInfo<FailureRow>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tarnmail
