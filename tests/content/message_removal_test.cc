#include "content/message_removal.h"

#include <gtest/gtest.h>

#include <vector>

#include "engine/incoming_message.h"
#include "frame/transport_state.h"
#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "tarnmail.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Op;
using admin::Special;

class MessageRemovalTest : public testing::StoreFixture {
 protected:
  ObjectId AddToInbox() { return AddMessage(Inbox(), {admin::Prop::Unicode(PR_SUBJECT_W, u"x")}); }

  HRESULT Delete(ObjectId message, uint8_t hard) { return Delete(admin::EntryIdOf(message), hard); }
  // The bytes outlive the message they name.
  static HRESULT Delete(const std::vector<BYTE>& id, uint8_t hard) {
    return DeleteMessageFromStore(id.data(), static_cast<uint32_t>(id.size()), hard);
  }

  ULONG MarkTag() const { return g_Transport.NamedPropTags[PermanentDelete]; }
};

TEST_F(MessageRemovalTest, MissingIdOrSizeFailsAndTouchesNothing) {
  const ObjectId message = AddToInbox();
  const std::vector<BYTE> id = admin::EntryIdOf(message);
  EXPECT_EQ(DeleteMessageFromStore(nullptr, static_cast<uint32_t>(id.size()), 1), E_FAIL);
  EXPECT_EQ(DeleteMessageFromStore(id.data(), 0, 1), E_FAIL);
  EXPECT_TRUE(admin::CallLog().empty()) << admin::DumpCallLog();
  EXPECT_TRUE(admin::Exists(message));
}

TEST_F(MessageRemovalTest, HardDeletesForGoodAfterMarking) {
  const ObjectId message = AddToInbox();
  ASSERT_NE(MarkTag(), 0u);
  EXPECT_EQ(Delete(message, 1), S_OK);
  EXPECT_FALSE(admin::Exists(message));
  EXPECT_TRUE(admin::Contents(DeletedItems()).empty());
  // The mark is written to the message before the folder removes it.
  const std::vector<admin::Call> log = admin::CallLog();
  std::size_t mark = log.size(), removal = log.size();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].op == Op::kSetProps && log[i].object == message && mark == log.size()) mark = i;
    if (log[i].op == Op::kDeleteMessages) removal = i;
  }
  ASSERT_LT(mark, log.size()) << admin::DumpCallLog();
  ASSERT_LT(removal, log.size()) << admin::DumpCallLog();
  EXPECT_LT(mark, removal);
  EXPECT_EQ(log[mark].tags, std::vector<ULONG>{MarkTag()});
}

// The removal keeps StoreWriteMutex from the message's open to its deletion, so the
// notification thread's dispatch never lands between its reads and its writes; the write's own
// hold nests in it without a kernel call of its own.
TEST_F(MessageRemovalTest, StoreWriteMutexIsHeldFromTheOpenToTheDeletion) {
  const ObjectId message = AddToInbox();
  // How many times this thread holds it in the kernel: released until it is no longer its own,
  // then taken back as often.
  auto depth = [] {
    int n = 0;
    while (ReleaseMutex(g_Transport.StoreWriteMutex)) ++n;
    for (int i = 0; i < n; ++i) WaitForSingleObject(g_Transport.StoreWriteMutex, 0);
    return n;
  };
  std::vector<std::pair<Op, int>> seen;
  for (Op op : {Op::kSessionOpenEntry, Op::kGetProps, Op::kSetProps, Op::kDeleteMessages}) {
    admin::RunBeforeCall(op, admin::kAnyObject, 1,
                         [&seen, op, depth] { seen.emplace_back(op, depth()); });
  }
  EXPECT_EQ(Delete(message, 1), S_OK);
  EXPECT_FALSE(admin::Exists(message));
  EXPECT_EQ(seen, (std::vector<std::pair<Op, int>>{{Op::kSessionOpenEntry, 1},
                                                   {Op::kGetProps, 1},
                                                   {Op::kSetProps, 1},
                                                   {Op::kDeleteMessages, 1}}))
      << admin::DumpCallLog();
  EXPECT_EQ(depth(), 0);  // and let go of it afterwards
}

TEST_F(MessageRemovalTest, OnlyTheLowEightBitsOfHardCount) {
  const ObjectId moved = AddToInbox();
  const uint32_t wide = 0x100;  // what a caller passing a wider integer hands over
  EXPECT_EQ(Delete(moved, static_cast<uint8_t>(wide)), S_OK);
  EXPECT_TRUE(admin::Exists(moved));
  EXPECT_EQ(admin::ParentOf(moved), DeletedItems());
  // The moved message carries the mark.
  const std::optional<admin::Prop> mark = admin::GetProp(moved, MarkTag());
  ASSERT_TRUE(mark.has_value());
  EXPECT_TRUE(mark->AsBool());

  const ObjectId deleted = AddToInbox();
  EXPECT_EQ(Delete(deleted, static_cast<uint8_t>(0x101u)), S_OK);
  EXPECT_FALSE(admin::Exists(deleted));
}

TEST_F(MessageRemovalTest, WithoutTheMarkTagTheMessageGoesUnmarked) {
  g_Transport.NamedPropTags[PermanentDelete] = 0;
  const ObjectId moved = AddToInbox();
  EXPECT_EQ(Delete(moved, 0), S_OK);
  EXPECT_EQ(admin::ParentOf(moved), DeletedItems());
  for (const admin::Prop& prop : admin::StoredProps(moved)) {
    EXPECT_NE(PROP_TYPE(prop.tag), PT_BOOLEAN) << std::hex << prop.tag;
  }
  EXPECT_EQ(admin::CountCalls(Op::kSetProps, moved), 0u);
}

TEST_F(MessageRemovalTest, AFailedMarkDoesNotStopTheRemoval) {
  const ObjectId message = AddToInbox();
  admin::FailCall(Op::kSetProps, message, 1, E_FAIL);
  EXPECT_EQ(Delete(message, 1), S_OK);
  EXPECT_FALSE(admin::Exists(message));
}

TEST_F(MessageRemovalTest, AMessageAlreadyGoneCountsAsRemoved) {
  const std::vector<BYTE> id = admin::EntryIdOf(AddToInbox());
  EXPECT_EQ(Delete(id, 1), S_OK);
  EXPECT_EQ(Delete(id, 1), S_OK);
  EXPECT_EQ(Delete(id, 0), S_OK);

  // Gone between the open and the folder's call: not found at the lower level as well.
  const ObjectId raced = AddToInbox();
  admin::FailCall(Op::kDeleteMessages, admin::kAnyObject, 1, MAPI_E_NOT_FOUND);
  EXPECT_EQ(Delete(raced, 1), S_OK);
}

TEST_F(MessageRemovalTest, AFolderIdRemovesNothing) {
  const ObjectId folder = admin::CreateFolder(Inbox(), u"Sub", false);
  EXPECT_EQ(Delete(folder, 1), S_OK);
  EXPECT_EQ(Delete(folder, 0), S_OK);
  EXPECT_TRUE(admin::Exists(folder));
  EXPECT_EQ(admin::CountCalls(Op::kDeleteMessages), 0u);
  EXPECT_EQ(admin::CountCalls(Op::kCopyMessages), 0u);
}

TEST_F(MessageRemovalTest, FailuresOfTheRoadAreReturned) {
  const ObjectId message = AddToInbox();
  admin::FailCall(Op::kSessionOpenEntry, admin::kAnyObject, 1, MAPI_E_NO_ACCESS);
  EXPECT_EQ(Delete(message, 1), MAPI_E_NO_ACCESS);
  // The parent's open fails: nothing is marked or removed.
  admin::FailCall(Op::kSessionOpenEntry, admin::kAnyObject, 2, MAPI_E_NO_ACCESS);
  EXPECT_EQ(Delete(message, 1), MAPI_E_NO_ACCESS);
  EXPECT_EQ(admin::CountCalls(Op::kSetProps, message), 0u);
  admin::FailCall(Op::kDeleteMessages, admin::kAnyObject, 1, MAPI_E_NO_ACCESS);
  EXPECT_EQ(Delete(message, 1), MAPI_E_NO_ACCESS);
  EXPECT_TRUE(admin::Exists(message));
}

TEST_F(MessageRemovalTest, ClosedTransportFails) {
  const ObjectId message = AddToInbox();
  UninitializeTransport();
  EXPECT_EQ(Delete(message, 1), E_FAIL);
  EXPECT_TRUE(admin::Exists(message));
}

class NoWastebasketRemovalTest : public MessageRemovalTest {
 protected:
  admin::DeviceOptions Options() const override {
    admin::DeviceOptions options;
    options.omitStoreProps = {PR_IPM_WASTEBASKET_ENTRYID};
    return options;
  }
};

TEST_F(NoWastebasketRemovalTest, AMoveLeavesTheMessageWhereItIs) {
  const ObjectId message = AddToInbox();
  EXPECT_GE(Delete(message, 0), 0);
  EXPECT_EQ(admin::ParentOf(message), Inbox());
}

// IsDeleted reads the open message a record carries only while its DeliveryCallback runs.
class IsDeletedTest : public MessageRemovalTest {};

TEST_F(IsDeletedTest, OutsideACallbackTheAnswerIsNo) {
  EXPECT_EQ(IsDeleted(nullptr), 0);
  IncomingMessage record = {};
  EXPECT_EQ(IsDeleted(&record), 0);
}

TEST_F(IsDeletedTest, TellsTheWastebasketFromOtherFolders) {
  struct Case {
    Special folder;
    uint8_t deleted;
  };
  for (const Case& c :
       {Case{Special::kInbox, 0}, Case{Special::kSentItems, 0}, Case{Special::kDeletedItems, 1}}) {
    const ObjectId message = AddMessage(Folder(c.folder));
    IMessage* open = OpenMessage(message);
    ASSERT_NE(open, nullptr);
    IncomingMessage record = {};
    record.Message = open;
    EXPECT_EQ(IsDeleted(&record), c.deleted) << static_cast<int>(c.folder);
    open->Release();
  }
}

TEST_F(IsDeletedTest, AParentThatCannotBeReadCountsAsDeleted) {
  const ObjectId message = AddToInbox();
  IMessage* open = OpenMessage(message);
  ASSERT_NE(open, nullptr);
  IncomingMessage record = {};
  record.Message = open;

  admin::PropertyError(message, PR_PARENT_ENTRYID, 2);
  const DWORD start = ce::testing::Now();
  EXPECT_EQ(IsDeleted(&record), 1);
  EXPECT_EQ(ce::testing::Now() - start, 100u);  // the second attempt, 100 ms later

  // One failed attempt only: the second read finds the parent.
  admin::PropertyError(message, PR_PARENT_ENTRYID, 1);
  EXPECT_EQ(IsDeleted(&record), 0);

  // Deleted under the open message: its parent is gone with it.
  admin::DeleteObject(message);
  EXPECT_EQ(IsDeleted(&record), 1);
  open->Release();
}

}  // namespace
}  // namespace tarnmail
