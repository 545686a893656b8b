/*
 * Tests the search for the service folder below the IPM subtree, the switching of its
 * synchronisation flag, and the decision whether a newly created folder is that folder. Derived
 * fixtures name the subfolders the store starts with; a test then calls the library and looks at
 * the stored properties, the call log and the messages posted to the synchronisation window. The
 * search reads the hierarchy table in batches, and its failures travel up through
 * EnsureServiceFolderSync. The window is optional and has to be opened by the test that wants to
 * count messages.
 */
#include "store/service_folder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "frame/transport_state.h"
#include "platform/ce/messages.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "tarnmail.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Op;
using admin::Prop;
using admin::Special;

// Registering a class needs a window procedure. The tests take posted messages straight from the
// queue without dispatching them, so it has nothing to do.
LRESULT IgnoreMessage(HWND, UINT, WPARAM, LPARAM) {
  return 0;
}

// A store whose IPM subtree holds the folders the test names, and optionally the device's
// synchronisation window, owned by the test's thread.
class ServiceFolderTest : public testing::StoreFixture {
 protected:
  void TearDown() override {
    if (window_ != nullptr) {
      // The window goes first, because a class cannot be unregistered while a window of it exists.
      DestroyWindow(window_);
      UnregisterClassW(kSyncWindowClass);
    }
    StoreFixture::TearDown();
  }

  mapi::admin::DeviceOptions Options() const override {
    admin::DeviceOptions options;
    for (const std::u16string& name : folders_)
      options.folders.push_back({name, Special::kIpmSubtree});
    return options;
  }

  void OpenWindow() {
    ASSERT_TRUE(RegisterClassW(kSyncWindowClass, IgnoreMessage));
    window_ = CreateWindowW(kSyncWindowClass, u"any title", nullptr);
    ASSERT_NE(window_, nullptr);
  }

  // Messages 0x80D9 posted to the window since the last call.
  int SyncMessages() {
    int count = 0;
    MSG msg = {};
    // Looks at the whole queue of this thread and removes what it finds, so a second call counts
    // new messages only. Anything for another window, or with a parameter other than zero, is
    // dropped uncounted.
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.hwnd == window_ && msg.message == kSyncWindowMessage && msg.wParam == 0 &&
          msg.lParam == 0) {
        ++count;
      }
    }
    return count;
  }

  ObjectId Subtree() const { return Folder(Special::kIpmSubtree); }
  ObjectId Named(const std::u16string& name) const { return admin::FindFolder(Subtree(), name); }
  // Tags of named properties are handed out by the store at run time, so they are looked up at
  // each use and not kept as constants.
  ULONG FlagsTag() const { return g_Transport.NamedPropTags[FolderSyncFlags]; }
  ULONG NameTag() const { return g_Transport.NamedPropTags[FolderName]; }

  // What OpenServiceFolder finds, as a store object id.
  ObjectId Found(HRESULT expected = S_OK) {
    // An address that is neither null nor a folder and is never dereferenced. It tells a pointer
    // left untouched, as after a failure, from one set to null, as when no folder was found.
    IMAPIFolder* const unset = reinterpret_cast<IMAPIFolder*>(this);
    IMAPIFolder* folder = unset;
    const HRESULT hr = OpenServiceFolder(&folder);
    EXPECT_EQ(hr, expected);
    // Written on success only.
    EXPECT_EQ(folder == unset, FAILED(hr));
    if (folder == nullptr || folder == unset) return admin::kNoObject;
    SPropValue* id = nullptr;
    ULONG count = 0;
    const SizedPropTagArray<1> tags = {1, {PR_ENTRYID}};
    // The folder is identified by the entry id it reports itself, so the tests can compare it with
    // the ids the admin calls return.
    EXPECT_GE(folder->GetProps(tags.get(), 0, &count, &id), 0);
    const ObjectId object =
        id != nullptr ? admin::FromEntryId(id->Value.bin.lpb, id->Value.bin.cb) : admin::kNoObject;
    MAPIFreeBuffer(id);
    folder->Release();
    return object;
  }

  // Filled in the constructors of derived fixtures, which run before SetUp, so the names are there
  // when the store is created.
  std::vector<std::u16string> folders_;
  HWND window_ = nullptr;
};

class WithServiceFolder : public ServiceFolderTest {
 protected:
  WithServiceFolder() { folders_ = {u"Notes", u"Service E-Mail", u"Later"}; }
};

TEST_F(ServiceFolderTest, NoSuchFolder) {
  OpenWindow();
  EXPECT_EQ(Found(), admin::kNoObject);
  // Having no service folder is not an error: the call succeeds, writes nothing and notifies
  // nobody.
  EXPECT_EQ(EnsureServiceFolderSync(TRUE), S_OK);
  EXPECT_EQ(admin::CountCalls(Op::kSetProps), 0u);
  EXPECT_EQ(SyncMessages(), 0);
}

TEST_F(WithServiceFolder, NewFolderGetsFlagAndNameAndTheServiceHearsOnce) {
  OpenWindow();
  const ObjectId folder = Named(u"Service E-Mail");
  EXPECT_EQ(Found(), folder);
  EXPECT_EQ(EnsureServiceFolderSync(TRUE), S_OK);
  EXPECT_EQ(admin::GetLong(folder, FlagsTag()), 1);
  EXPECT_EQ(admin::GetUnicode(folder, NameTag()), u"Service E-Mail");
  EXPECT_EQ(SyncMessages(), 1);
  // Rows are asked for ten at a time.
  const std::vector<admin::Call> queries = admin::FindCalls({Op::kQueryRows, {}, {}, {}});
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries[0].size, 10u);
}

TEST_F(WithServiceFolder, OnlyBitZeroChangesAndAnExistingNameStays) {
  OpenWindow();
  const ObjectId folder = Named(u"Service E-Mail");
  // 6 has bit zero clear and two other bits set. Turning synchronisation on gives 7 and turning it
  // off gives 6 again, so the other bits survive both writes.
  ASSERT_TRUE(
      admin::SetProps(folder, {Prop::Long(FlagsTag(), 6), Prop::Unicode(NameTag(), u"Mine")}));
  EXPECT_EQ(EnsureServiceFolderSync(TRUE), S_OK);
  EXPECT_EQ(admin::GetLong(folder, FlagsTag()), 7);
  EXPECT_EQ(admin::GetUnicode(folder, NameTag()), u"Mine");
  EXPECT_EQ(SyncMessages(), 1);

  EXPECT_EQ(EnsureServiceFolderSync(FALSE), S_OK);
  EXPECT_EQ(admin::GetLong(folder, FlagsTag()), 6);
  // The queue was emptied by the count above, so this one message belongs to the switching off.
  EXPECT_EQ(SyncMessages(), 1);
}

TEST_F(WithServiceFolder, BitAlreadySetLeavesEverythingAlone) {
  OpenWindow();
  const ObjectId folder = Named(u"Service E-Mail");
  // 3 already has bit zero set. There is then nothing to write, and the missing name is not filled
  // in either.
  ASSERT_TRUE(admin::SetProps(folder, {Prop::Long(FlagsTag(), 3)}));
  // Leaves out the calls of the preparation, so the count below belongs to
  // EnsureServiceFolderSync.
  admin::ClearCallLog();
  EXPECT_EQ(EnsureServiceFolderSync(TRUE), S_OK);
  EXPECT_EQ(admin::CountCalls(Op::kSetProps), 0u);
  EXPECT_FALSE(admin::GetProp(folder, NameTag()).has_value());
  EXPECT_EQ(SyncMessages(), 0);
}

TEST_F(WithServiceFolder, UnregisteredNamedPropertiesWriteNothing) {
  OpenWindow();
  for (NamedProp which : {FolderSyncFlags, FolderName}) {
    const ULONG saved = g_Transport.NamedPropTags[which];
    // One tag of zero is enough to hold back the whole write, the flag included. The saved tag is
    // put back so that the next round tests the other one alone.
    g_Transport.NamedPropTags[which] = 0;
    EXPECT_EQ(EnsureServiceFolderSync(TRUE), S_OK);
    g_Transport.NamedPropTags[which] = saved;
  }
  EXPECT_EQ(admin::CountCalls(Op::kSetProps), 0u);
  EXPECT_EQ(SyncMessages(), 0);
}

TEST_F(WithServiceFolder, WithoutTheWindowTheWriteStillCounts) {
  // With no window to post to, the notification returns 0, and that does not change the result of
  // the write below.
  EXPECT_EQ(NotifySyncService(), 0);
  EXPECT_EQ(EnsureServiceFolderSync(TRUE), S_OK);
  EXPECT_EQ(admin::GetLong(Named(u"Service E-Mail"), FlagsTag()), 1);
}

TEST_F(WithServiceFolder, AFailedWriteIsTheResultAndNotifiesNobody) {
  OpenWindow();
  const HRESULT refused = MAPI_E_NO_ACCESS;
  // The first SetProps on whatever object fails. The notification follows a successful write, so
  // none is posted here.
  admin::FailCall(Op::kSetProps, admin::kAnyObject, 1, refused);
  EXPECT_EQ(EnsureServiceFolderSync(TRUE), refused);
  EXPECT_EQ(SyncMessages(), 0);
}

TEST_F(WithServiceFolder, ClosedStoreIsRefused) {
  UninitializeTransport();
  EXPECT_EQ(EnsureServiceFolderSync(TRUE), E_FAIL);
}

class CaseDifferentName : public ServiceFolderTest {
 protected:
  // Differs from the expected name in every letter's case, which the search has to ignore. The
  // display name stays as created, while the name property gets the library's own spelling.
  CaseDifferentName() { folders_ = {u"sERVICE e-mAIL"}; }
};

TEST_F(CaseDifferentName, MatchesAndGetsTheCanonicalName) {
  const ObjectId folder = Named(u"sERVICE e-mAIL");
  EXPECT_EQ(Found(), folder);
  EXPECT_EQ(EnsureServiceFolderSync(TRUE), S_OK);
  EXPECT_EQ(admin::GetUnicode(folder, NameTag()), u"Service E-Mail");
}

class TwoServiceFolders : public ServiceFolderTest {
 protected:
  TwoServiceFolders() { folders_ = {u"Service E-Mail", u"service e-mail"}; }
};

TEST_F(TwoServiceFolders, OnlyTheFirstCounts) {
  const std::vector<ObjectId> subfolders = admin::Subfolders(Subtree());
  const ObjectId first = admin::FindFolder(Subtree(), u"Service E-Mail");
  ObjectId second = admin::kNoObject;
  // Both names match when case is ignored, so the second folder is picked out by an exact
  // comparison.
  for (ObjectId f : subfolders) {
    if (admin::GetUnicode(f, PR_DISPLAY_NAME_W) == u"service e-mail") second = f;
  }
  ASSERT_NE(second, admin::kNoObject);
  EXPECT_EQ(Found(), first);
  // A first row without a usable entry id ends the search with no folder.
  admin::PropertyError(first, PR_ENTRYID, admin::kForever);
  EXPECT_EQ(Found(), admin::kNoObject);
  EXPECT_EQ(EnsureServiceFolderSync(TRUE), S_OK);
  // The search does not fall back on the second folder, so it stays without the flag.
  EXPECT_FALSE(admin::GetProp(second, FlagsTag()).has_value());
}

// Enough folders in front that the one looked for lies in the second batch.
class ManyFolders : public ServiceFolderTest {
 protected:
  ManyFolders() {
    // Makes Folder a to Folder l. With ten rows to a batch, the service folder is the thirteenth
    // and comes with the second read.
    for (int i = 0; i < 12; ++i) folders_.push_back(u"Folder " + std::u16string(1, u'a' + i));
    folders_.push_back(u"Service E-Mail");
  }
};

TEST_F(ManyFolders, LaterBatchesAreRead) {
  EXPECT_EQ(Found(), Named(u"Service E-Mail"));
}

// A failed hierarchy read is made again 100 ms later, up to four reads in all, and goes on
// from where the table stood; a failure that lasts longer is the result.
TEST_F(ManyFolders, AFailedReadIsMadeAgain) {
  struct Case {
    unsigned failures;
    HRESULT result;
    bool found;
  };
  for (const Case& c : {Case{1, S_OK, true}, Case{3, S_OK, true}, Case{4, MAPI_E_BUSY, false}}) {
    SCOPED_TRACE(c.failures);
    admin::ClearCallLog();
    // The fault begins with the second read, so the first batch has already been passed when the
    // failures start. A retry that began again at the top would need more reads than are counted
    // below.
    const admin::FaultId fault =
        admin::FailCall(Op::kQueryRows, Subtree(), 2, MAPI_E_BUSY, c.failures);
    EXPECT_EQ(Found(c.result), c.found ? Named(u"Service E-Mail") : admin::kNoObject);
    admin::RemoveFault(fault);
    const std::vector<admin::Call> reads = admin::FindCalls({Op::kQueryRows, Subtree(), {}, {}});
    // One failure gives the first batch, the failed read and the good one: 3 = 2 + 1. With four
    // failures no good read follows, so there are 1 + 4 = 5.
    ASSERT_EQ(reads.size(), c.found ? 2u + c.failures : 1u + c.failures);
    // Starts at 2 because the step from the first batch to the second read is no retry and has no
    // pause to check.
    for (std::size_t i = 2; i < reads.size(); ++i) {
      EXPECT_EQ(reads[i].time - reads[i - 1].time, 100u);
    }
  }
}

TEST_F(ServiceFolderTest, TableEndCodes) {
  // 0x800703FA is the end of the table; another failure is the result.
  admin::EndHierarchyTable(Subtree(), MakeHResult(0x800703FAu));
  EXPECT_EQ(Found(S_OK), admin::kNoObject);
  // Takes away the first end code, so that the next one decides the result.
  admin::ClearFaults();
  admin::EndHierarchyTable(Subtree(), MAPI_E_NO_ACCESS);
  IMAPIFolder* untouched = reinterpret_cast<IMAPIFolder*>(this);
  EXPECT_EQ(OpenServiceFolder(&untouched), MAPI_E_NO_ACCESS);
  EXPECT_EQ(untouched, reinterpret_cast<IMAPIFolder*>(this));
  EXPECT_EQ(EnsureServiceFolderSync(TRUE), MAPI_E_NO_ACCESS);
}

TEST_F(ServiceFolderTest, StoreCallsThatGiveNothing) {
  // Success without a table is treated like a store without the folder: S_OK and a null pointer. A
  // failing SetColumns, in contrast, is returned as it is.
  admin::SucceedWithoutObject(Op::kGetHierarchyTable, admin::kAnyObject, 1);
  EXPECT_EQ(Found(S_OK), admin::kNoObject);
  admin::FailCall(Op::kSetColumns, admin::kAnyObject, 1, MAPI_E_NO_SUPPORT);
  EXPECT_EQ(Found(MAPI_E_NO_SUPPORT), admin::kNoObject);
  // A null out pointer is accepted in this store, which holds no service folder.
  EXPECT_EQ(OpenServiceFolder(nullptr), S_OK);
}

// --- IsServiceFolder ------------------------------------------------------------------------

class NewFolderTest : public ServiceFolderTest {
 protected:
  // Passes both folders as entry ids. The two vectors own the bytes and have to live until the
  // call returns.
  BOOL Ask(ObjectId folder, ObjectId parent) {
    const std::vector<BYTE> id = admin::EntryIdOf(folder);
    const std::vector<BYTE> parentId = admin::EntryIdOf(parent);
    return IsServiceFolder(static_cast<ULONG>(id.size()), id.data(),
                           static_cast<ULONG>(parentId.size()), parentId.data());
  }
};

TEST_F(NewFolderTest, NameAndPlaceDecide) {
  const ObjectId direct = admin::CreateFolder(Subtree(), u"SERVICE E-MAIL", false);
  const ObjectId elsewhere = admin::CreateFolder(Inbox(), u"Service E-Mail", false);
  const ObjectId other = admin::CreateFolder(Subtree(), u"Service Mail", false);
  const ObjectId message = AddMessage(Inbox());
  EXPECT_TRUE(Ask(direct, Subtree()));
  EXPECT_FALSE(Ask(elsewhere, Inbox()));
  // The parent named by the notification decides, not the folder's own parent.
  EXPECT_FALSE(Ask(direct, Inbox()));
  EXPECT_FALSE(Ask(other, Subtree()));
  // The id of a message under the right parent is refused too, since it does not lead to a folder.
  EXPECT_FALSE(Ask(message, Subtree()));
  const std::vector<BYTE> id = admin::EntryIdOf(direct);
  // The pointers are good but a length is zero, which is enough for a refusal; the next line does
  // the same for the parent's id.
  EXPECT_FALSE(IsServiceFolder(0, id.data(), static_cast<ULONG>(id.size()), id.data()));
  EXPECT_FALSE(IsServiceFolder(static_cast<ULONG>(id.size()), id.data(), 0, nullptr));
}

TEST_F(NewFolderTest, UnreadableNameAnswersNoAfterTwoReads) {
  const ObjectId direct = admin::CreateFolder(Subtree(), u"Service E-Mail", false);
  admin::PropertyError(direct, PR_DISPLAY_NAME_W, admin::kForever);
  // Creating the folder may have been logged, so the log is emptied to count the reads of the name
  // alone.
  admin::ClearCallLog();
  EXPECT_FALSE(Ask(direct, Subtree()));
  // Two reads and then the answer is no, so an unreadable name does not hold the caller up for the
  // long retry that a message status gets.
  EXPECT_EQ(admin::CountCalls(Op::kGetProps, direct), 2u);
}

}  // namespace
}  // namespace tarnmail
