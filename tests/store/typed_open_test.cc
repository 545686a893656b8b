// The store holders and the typed open: each reference, block and row set goes back exactly
// once, and an entry is handed out only as the interface of its reported type.
#include "store/typed_open.h"

#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "frame/transport_state.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "store/row_set.h"
#include "store/store_buffer.h"
#include "store/store_ref.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Op;

// Move-only, without a throw, one pointer wide: the library holds them everywhere it used raw
// pointers.
template <typename Holder>
constexpr bool kHolderShape =
    !std::is_copy_constructible_v<Holder> && !std::is_copy_assignable_v<Holder> &&
    std::is_nothrow_move_constructible_v<Holder> && std::is_nothrow_move_assignable_v<Holder> &&
    std::is_nothrow_destructible_v<Holder> && sizeof(Holder) == sizeof(void*);
// Checked at compile time, so a holder that gains a copy, a throwing move or a second field stops
// the build.
static_assert(kHolderShape<StoreRef<IMessage>>);
static_assert(kHolderShape<StoreBuffer<>>);
static_assert(kHolderShape<RowSet>);

class StoreHoldersTest : public testing::StoreFixture {
 protected:
  // Last releases of the object (the call log records only the one that ends it).
  std::size_t Ends(ObjectId object) const { return admin::CountCalls(Op::kRelease, object); }
};

TEST_F(StoreHoldersTest, AReferenceEndsOnceWhereverItIsMovedTo) {
  const ObjectId inbox = Inbox();
  const long before = ObjectsSinceSetUp();
  StoreRef<IMAPIFolder> outer;
  {
    StoreRef<IMAPIFolder> held(OpenFolder(inbox));
    ASSERT_TRUE(held);
    StoreRef<IMAPIFolder> moved(std::move(held));
    // A moved-from holder is empty, so its destructor has nothing to release.
    EXPECT_FALSE(held);
    outer = std::move(moved);
  }
  // Both inner holders are gone, but the reference passed through them to outer, so the folder has
  // not ended.
  EXPECT_EQ(Ends(inbox), 0u);
  EXPECT_EQ(ObjectsSinceSetUp(), before + 1);
  outer.Reset();
  EXPECT_EQ(Ends(inbox), 1u);
  EXPECT_EQ(ObjectsSinceSetUp(), before);
}

TEST_F(StoreHoldersTest, ReceiveReleasesWhatWasHeldAndDetachHandsItOver) {
  const ObjectId inbox = Inbox();
  const ObjectId outbox = Outbox();
  StoreRef<IMAPIFolder> folder(OpenFolder(inbox));
  *folder.Receive() = OpenFolder(outbox);
  // Asking for the receiving address released the inbox; otherwise the new pointer would overwrite
  // the only record of that reference.
  EXPECT_EQ(Ends(inbox), 1u);
  IMAPIFolder* handed = folder.Detach();
  EXPECT_FALSE(folder);
  // After Detach the holder owns nothing, so this must not release the outbox; the count of 0
  // below confirms it.
  folder.Reset();
  EXPECT_EQ(Ends(outbox), 0u);
  handed->Release();
  EXPECT_EQ(Ends(outbox), 1u);
}

TEST_F(StoreHoldersTest, BlocksAndRowSetsAreFreedWhenTheHolderGoes) {
  StoreRef<IMAPIFolder> inbox(OpenFolder(Inbox()));
  // Gives the contents table the single row expected below.
  AddMessage(Inbox(), {});
  {
    StoreBuffer<> values;
    ULONG count = 0;
    // Any success code will do, since MAPI may add a warning when some properties can't be
    // returned.
    ASSERT_GE(inbox->GetProps(nullptr, MAPI_UNICODE, &count, values.Receive()), 0);
    ASSERT_TRUE(values);
    StoreRef<IMAPITable> table;
    ASSERT_EQ(inbox->GetContentsTable(0, table.Receive()), S_OK);
    RowSet rows;
    ASSERT_EQ(table->QueryRows(10, 0, rows.Receive()), S_OK);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->cRows, 1u);
    // Proves that there were buffers to free, so the 0 after the block means something.
    EXPECT_GT(BuffersSinceSetUp(), 0);
  }
  EXPECT_EQ(BuffersSinceSetUp(), 0);
}

// One open of an entry as IMessage: what is opened, what type the store claims for it, how another
// type is to be treated, and the outcome.
struct OpenCase {
  const char* name;
  bool asFolder;   // open the Inbox (a folder) or a message in it
  ULONG reported;  // the type the store reports (0: the entry's own)
  OtherType other;
  HRESULT result;
  bool filled;
};

// For a folder opened as a message, kFails gives E_FAIL and kIsNothing gives S_OK with no object.
// The last row opens a real message that is reported as a folder, so the reported type decides,
// not the entry itself.
const OpenCase kOpenCases[] = {
    {"message as message", false, 0, OtherType::kFails, S_OK, true},
    {"folder as message fails", true, 0, OtherType::kFails, E_FAIL, false},
    {"folder as message is nothing", true, 0, OtherType::kIsNothing, S_OK, false},
    {"message reported as folder", false, MAPI_FOLDER, OtherType::kFails, E_FAIL, false},
};

class TypedOpenTest : public StoreHoldersTest, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(TypedOpenTest, HandsOutOnlyTheExpectedType) {
  const OpenCase& c = GetParam();
  const ObjectId entry = c.asFolder ? Inbox() : AddMessage(Inbox(), {});
  if (c.reported != 0) admin::OpenAsType(entry, c.reported);
  // Taken after the entry is set up, so that only the open below can change the count.
  const long before = ObjectsSinceSetUp();
  const std::vector<BYTE> id = admin::EntryIdOf(entry);
  StoreRef<IMessage> message;
  const HRESULT hr = OpenEntryAs(TransportSession(), static_cast<ULONG>(id.size()), id.data(), 0,
                                 c.other, &message);
  EXPECT_EQ(hr, c.result);
  EXPECT_EQ(static_cast<bool>(message), c.filled);
  // An object of another type went back at once.
  EXPECT_EQ(Ends(entry), c.filled ? 0u : 1u);
  message.Reset();
  // With the holder emptied, both outcomes leave no object behind.
  EXPECT_EQ(ObjectsSinceSetUp(), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, TypedOpenTest, ::testing::ValuesIn(kOpenCases),
                         [](const auto& param) {
                           std::string name = param.param.name;
                           for (char& ch : name) {
                             // GoogleTest allows only letters, digits and underscores in parameter
                             // names, so "message as message" becomes "message_as_message".
                             if (ch == ' ') ch = '_';
                           }
                           return name;
                         });

TEST_F(StoreHoldersTest, AFailedOrEmptyOpenPassesItsResultOnWithoutAnObject) {
  const ObjectId message = AddMessage(Inbox(), {});
  const std::vector<BYTE> id = admin::EntryIdOf(message);
  const auto size = static_cast<ULONG>(id.size());
  // The two rules act on successive opens: the first fails, and the second succeeds with a warning
  // but without an object.
  admin::FailCall(Op::kSessionOpenEntry, admin::kAnyObject, 1, MAPI_E_BUSY);
  admin::SucceedWithoutObject(Op::kSessionOpenEntry, admin::kAnyObject, 2, 1,
                              MAPI_W_ERRORS_RETURNED);
  StoreRef<IMessage> opened;
  EXPECT_EQ(OpenEntryAs(TransportSession(), size, id.data(), 0, OtherType::kFails, &opened),
            MAPI_E_BUSY);
  EXPECT_FALSE(opened);
  // The warning reaches the caller unchanged, so a success code alone doesn't promise an object.
  EXPECT_EQ(OpenEntryAs(TransportSession(), size, id.data(), 0, OtherType::kFails, &opened),
            MAPI_W_ERRORS_RETURNED);
  EXPECT_FALSE(opened);
  // A null session is refused with E_FAIL, although the id and the output are valid.
  EXPECT_EQ(OpenEntryAs<IMessage>(static_cast<IMAPISession*>(nullptr), size, id.data(), 0,
                                  OtherType::kFails, &opened),
            E_FAIL);
}

}  // namespace
}  // namespace tarnmail
