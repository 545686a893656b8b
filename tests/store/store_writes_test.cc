/*
 * Checks the store writes: deleting a message by entry id, creating one, adding recipients and
 * submitting. The fixture puts one message in the Inbox, keeps that folder open and then clears
 * the call log, so that the calls a test finds there are its own. The tests look at the operation
 * and flags sent to the store, at how store results are mapped, and at what is refused beforehand.
 * The last one runs each write against a thread that holds StoreWriteMutex and uses the logged
 * call times to prove that the write waited.
 */
#include "store/store_writes.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "frame/transport_state.h"
#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "store/prop_access.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Op;
using admin::Prop;

class StoreWritesTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    // The base must be set up first, because the message and the folder below live in the store it
    // provides.
    StoreFixture::SetUp();
    messageId_ = AddMessage(Inbox(), {Prop::Unicode(PR_SUBJECT_W, u"SM:x")});
    entryId_ = admin::EntryIdOf(messageId_);
    inbox_ = OpenFolder(Inbox());
    ASSERT_NE(inbox_, nullptr);
    admin::ClearCallLog();
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so the folder may be null
    // here. It is released before the base takes the store down.
    if (inbox_ != nullptr) inbox_->Release();
    StoreFixture::TearDown();
  }

  // Deletes the fixture's message: hard removes it for good, otherwise it is moved to the
  // wastebasket.
  HRESULT Delete(bool hard) {
    return DeleteMessageById(inbox_, entryId_.data(), static_cast<ULONG>(entryId_.size()), hard);
  }

  ObjectId messageId_ = 0;
  std::vector<BYTE> entryId_;
  IMAPIFolder* inbox_ = nullptr;
};

TEST_F(StoreWritesTest, HardDeleteRemovesTheMessage) {
  EXPECT_EQ(Delete(true), S_OK);
  EXPECT_FALSE(admin::Exists(messageId_));
  const std::vector<admin::Call> calls = admin::FindCalls({Op::kDeleteMessages, {}, {}, {}});
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].size, 1u);
  // No flags are passed, and the list holds just the one message.
  EXPECT_EQ(calls[0].flags, 0u);
}

TEST_F(StoreWritesTest, SoftDeleteMovesTheMessageToTheWastebasket) {
  EXPECT_EQ(Delete(false), S_OK);
  // Looks at the folders' contents instead of messageId_, so the check doesn't depend on the moved
  // message keeping its identity.
  EXPECT_TRUE(admin::Contents(Inbox()).empty());
  EXPECT_EQ(admin::Contents(DeletedItems()).size(), 1u);
  const std::vector<admin::Call> calls = admin::FindCalls({Op::kCopyMessages, {}, {}, {}});
  ASSERT_EQ(calls.size(), 1u);
  // A soft delete is a CopyMessages call; without MESSAGE_MOVE the original would stay in the
  // Inbox.
  EXPECT_EQ(calls[0].flags, MESSAGE_MOVE);
  EXPECT_EQ(calls[0].size, 1u);
}

// Removing a message twice is harmless to the caller: the goal is already reached, so both forms
// report S_OK.
TEST_F(StoreWritesTest, AMessageAlreadyGoneCountsAsRemoved) {
  ASSERT_TRUE(admin::DeleteObject(messageId_));
  for (bool hard : {true, false}) {
    SCOPED_TRACE(hard);
    EXPECT_EQ(Delete(hard), S_OK);
  }
}

TEST_F(StoreWritesTest, NotFoundFromTheStoreIsSuccessOtherFailuresPass) {
  struct Case {
    bool hard;
    Op op;
    HRESULT injected;
    HRESULT expected;
  };
  // Only MAPI_E_NOT_FOUND turns into S_OK. The last row fails the opening of the wastebasket,
  // which a soft delete needs before it can move anything, and that result reaches the caller too.
  const Case cases[] = {
      {true, Op::kDeleteMessages, MAPI_E_NOT_FOUND, S_OK},
      {false, Op::kCopyMessages, MAPI_E_NOT_FOUND, S_OK},
      {true, Op::kDeleteMessages, MAPI_E_NO_ACCESS, MAPI_E_NO_ACCESS},
      {false, Op::kCopyMessages, MAPI_E_BUSY, MAPI_E_BUSY},
      {false, Op::kOpenEntry, MAPI_E_NO_ACCESS, MAPI_E_NO_ACCESS},
  };
  const long before = ObjectsSinceSetUp();
  for (const Case& c : cases) {
    SCOPED_TRACE(admin::OpName(c.op));
    const admin::FaultId fault = admin::FailCall(c.op, admin::kAnyObject, 1, c.injected);
    EXPECT_EQ(Delete(c.hard), c.expected);
    admin::RemoveFault(fault);
    // The injected result replaced the store's work, so the message is still in place, even in the
    // rows that report S_OK, and can serve the next row.
    EXPECT_TRUE(admin::Exists(messageId_));
    EXPECT_EQ(admin::ParentOf(messageId_), Inbox());
  }
  EXPECT_EQ(ObjectsSinceSetUp(), before) << "the wastebasket is released on every path";
}

TEST_F(StoreWritesTest, ThePropertyFormTakesTheValuesBytes) {
  SPropValue value{};
  value.ulPropTag = PR_ENTRYID;
  value.Value.bin.cb = static_cast<ULONG>(entryId_.size());
  value.Value.bin.lpb = entryId_.data();
  EXPECT_EQ(DeleteMessageById(inbox_, &value, true), S_OK);
  EXPECT_FALSE(admin::Exists(messageId_));
  // The message is gone by now, which alone would give S_OK, so E_FAIL can only come from the null
  // property.
  EXPECT_EQ(DeleteMessageById(inbox_, nullptr, true), E_FAIL);
}

TEST_F(StoreWritesTest, BadArgumentsFailWithoutAStoreCall) {
  const BYTE byte = 1;
  // A null folder, a null id and a zero length are each tried alone, with the other arguments
  // valid in form. The deletes answer E_FAIL, while the other writes answer E_POINTER.
  EXPECT_EQ(DeleteMessageById(nullptr, entryId_.data(), 4, true), E_FAIL);
  EXPECT_EQ(DeleteMessageById(inbox_, nullptr, 4, false), E_FAIL);
  EXPECT_EQ(DeleteMessageById(inbox_, &byte, 0, true), E_FAIL);
  EXPECT_EQ(DeleteMessageById(nullptr, static_cast<const SPropValue*>(nullptr), false), E_FAIL);
  // A junk start value shows that the output is set to null even when the call is refused.
  IMessage* message = reinterpret_cast<IMessage*>(this);
  EXPECT_EQ(CreateMessageLocked(nullptr, &message), E_POINTER);
  EXPECT_EQ(message, nullptr);
  EXPECT_EQ(CreateMessageLocked(inbox_, nullptr), E_POINTER);
  EXPECT_EQ(ModifyRecipientsLocked(nullptr, nullptr), E_POINTER);
  EXPECT_EQ(SubmitMessageLocked(nullptr), E_POINTER);
  EXPECT_TRUE(admin::CallLog().empty()) << admin::DumpCallLog();
}

class NoWastebasketWritesTest : public StoreWritesTest {
 protected:
  admin::DeviceOptions Options() const override {
    admin::DeviceOptions options;
    options.omitStoreProps = {PR_IPM_WASTEBASKET_ENTRYID};
    return options;
  }
};

TEST_F(NoWastebasketWritesTest, AMoveWithoutAWastebasketLeavesTheMessage) {
  // Success here doesn't mean that the message has left: with no wastebasket to move to, no copy
  // is attempted and the message stays in the Inbox.
  EXPECT_GE(Delete(false), 0);
  EXPECT_EQ(admin::ParentOf(messageId_), Inbox());
  EXPECT_EQ(admin::CountCalls(Op::kCopyMessages), 0u);
}

TEST_F(StoreWritesTest, CreateAddRecipientsAndSubmit) {
  IMAPIFolder* outbox = OpenFolder(Outbox());
  ASSERT_NE(outbox, nullptr);
  IMessage* message = nullptr;
  ASSERT_EQ(CreateMessageLocked(outbox, &message), S_OK);
  ASSERT_NE(message, nullptr);
  // The new message has its own reference and stays usable after its parent folder is released.
  outbox->Release();
  EXPECT_EQ(admin::Contents(Outbox()).size(), 1u);

  SPropValue props[3] = {};
  props[0].ulPropTag = PR_RECIPIENT_TYPE;
  props[0].Value.l = MAPI_TO;
  props[1].ulPropTag = PR_EMAIL_ADDRESS_W;
  // The property union only has a pointer to writable text, hence the cast.
  props[1].Value.lpszW = const_cast<WCHAR*>(u"far@end");
  props[2].ulPropTag = PR_ADDRTYPE_W;
  props[2].Value.lpszW = const_cast<WCHAR*>(u"SMTP");
  // One entry with a reserved 0, the number of properties and the array; the count must match the
  // array's 3 elements.
  ADRLIST list = {1, {{0, 3, props}}};
  EXPECT_EQ(ModifyRecipientsLocked(message, &list), S_OK);
  EXPECT_EQ(SubmitMessageLocked(message), S_OK);
  const ObjectId created = admin::Contents(Outbox()).at(0);
  EXPECT_EQ(admin::Recipients(created).size(), 1u);
  EXPECT_TRUE(admin::IsSubmitted(created));
  message->Release();

  const std::vector<admin::Call> modify = admin::FindCalls({Op::kModifyRecipients, {}, {}, {}});
  ASSERT_EQ(modify.size(), 1u);
  // MODRECIP_ADD appends to the recipient list instead of replacing it.
  EXPECT_EQ(modify[0].flags, MODRECIP_ADD);
  const std::vector<admin::Call> submit = admin::FindCalls({Op::kSubmitMessage, {}, {}, {}});
  ASSERT_EQ(submit.size(), 1u);
  EXPECT_EQ(submit[0].flags, 0u);
}

// Each write waits for StoreWriteMutex: while another thread holds it for 1000 ms, the write's
// store call happens only after the holder lets go.
struct Holder {
  HANDLE held = nullptr;
};

DWORD HoldStoreWriteMutex(void* parameter) {
  auto* holder = static_cast<Holder*>(parameter);
  WaitForSingleObject(g_Transport.StoreWriteMutex, INFINITE);
  // Signalled only once the mutex is held, so the test can't start its write too early.
  SetEvent(holder->held);
  Sleep(1000);
  // The release has to happen on this thread, because a mutex can be let go only by the thread
  // that owns it.
  ReleaseMutex(g_Transport.StoreWriteMutex);
  return 0;
}

TEST_F(StoreWritesTest, EveryWriteIsMadeUnderStoreWriteMutex) {
  IMessage* message = OpenMessage(messageId_);
  ASSERT_NE(message, nullptr);
  // The two deletes each need a message of their own: the soft one moves this message, the hard
  // one removes messageId_.
  const ObjectId other = AddMessage(Inbox());
  const std::vector<BYTE> otherId = admin::EntryIdOf(other);
  SPropValue flags{};
  flags.ulPropTag = PR_MESSAGE_FLAGS;
  flags.Value.l = MSGFLAG_READ;
  IMessage* created = nullptr;
  SPropValue recipient[2] = {};
  recipient[0].ulPropTag = PR_RECIPIENT_TYPE;
  recipient[0].Value.l = MAPI_TO;
  recipient[1].ulPropTag = PR_EMAIL_ADDRESS_W;
  recipient[1].Value.lpszW = const_cast<WCHAR*>(u"far@end");
  ADRLIST list = {1, {{0, 2, recipient}}};

  struct Write {
    Op op;
    std::function<HRESULT()> run;
  };
  // The order matters: the recipient and submit writes use the message that the create step stores
  // in created, and the lambdas capture it by reference to see it.
  const Write writes[] = {
      {Op::kSetProps, [&] { return WriteProps(message, 1, &flags); }},
      {Op::kCreateMessage, [&] { return CreateMessageLocked(inbox_, &created); }},
      {Op::kModifyRecipients, [&] { return ModifyRecipientsLocked(created, &list); }},
      {Op::kSubmitMessage, [&] { return SubmitMessageLocked(created); }},
      {Op::kCopyMessages,
       [&] {
         return DeleteMessageById(inbox_, otherId.data(), static_cast<ULONG>(otherId.size()),
                                  false);
       }},
      {Op::kDeleteMessages, [&] { return Delete(true); }},
  };
  for (const Write& w : writes) {
    SCOPED_TRACE(admin::OpName(w.op));
    // Cleared for each write, so that exactly one call of its kind is expected below.
    admin::ClearCallLog();
    Holder holder{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    HANDLE thread = CreateThread(nullptr, 0, HoldStoreWriteMutex, &holder, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    WaitForSingleObject(holder.held, INFINITE);
    const DWORD start = ce::testing::Now();
    EXPECT_GE(w.run(), 0);
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(holder.held);
    const std::vector<admin::Call> calls = admin::FindCalls({w.op, {}, {}, {}});
    ASSERT_EQ(calls.size(), 1u);
    // The holder sleeps for 1000 ms, so a write that skipped the mutex would be logged close to
    // start. Unsigned subtraction stays right even if the tick count wraps.
    EXPECT_GE(calls[0].time - start, 1000u);
  }
  if (created != nullptr) created->Release();
  message->Release();
}

}  // namespace
}  // namespace tarnmail
