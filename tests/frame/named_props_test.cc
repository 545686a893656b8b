/*
 * Checks how six string names are turned into the property tags kept in g_Transport.NamedPropTags,
 * both through InitializeTransport and by calling RegisterNamedProps directly. The fixture leaves
 * the store closed, so a test that needs it open opens it and closes it again. Two tests put a
 * FakeStore in g_Transport.Store to control the answer, and restore the real store before
 * UninitializeTransport, which has to release the real one.
 */
#include "frame/named_props.h"

#include <gtest/gtest.h>

#include <string>

#include "frame/transport_state.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "tarnmail.h"
#include "tests/support/fake_store.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Op;

struct NamedPropCase {
  NamedProp index;
  const char16_t* name;
  ULONG type;
};
// Each row names its own slot through index, so the expected tag does not depend on the order of
// the rows. The difference in case between the prefixes is part of the names.
constexpr NamedPropCase kNames[] = {
    {FolderSyncFlags, u"WavePost:FolderSyncFlags", PT_LONG},
    {PermanentID, u"WavePost:PermanentID", PT_UNICODE},
    {ParentID, u"WavePost:ParentID", PT_UNICODE},
    {FolderName, u"Hostmirror:FolderName", PT_UNICODE},
    {PermanentDelete, u"Wavepost:PermanentDelete", PT_BOOLEAN},
    {DeleteAfterSend, u"Wavepost:DeleteAfterSend", PT_BOOLEAN},
};

class NamedPropsTest : public testing::StoreFixture {
 protected:
  bool OpenOnSetUp() const override { return false; }
};

TEST_F(NamedPropsTest, InitializationRegistersTheSixNamesInPsMapi) {
  ASSERT_EQ(InitializeTransport(), S_OK);
  for (const NamedPropCase& c : kNames) {
    const std::u16string name(c.name);
    SCOPED_TRACE(std::string(name.begin(), name.end()));
    const ULONG id = admin::NamedPropId(device_, PS_MAPI, name);
    ASSERT_NE(id, 0u);
    // A tag holds the id in its upper 16 bits and the type in its lower 16: id 0x8001 with
    // PT_UNICODE (0x1F) gives 0x8001001F.
    EXPECT_EQ(g_Transport.NamedPropTags[c.index], PROP_TAG(c.type, id));
  }
  // The two spellings of the prefix are different names; no other spelling was made.
  EXPECT_EQ(admin::NamedPropId(device_, PS_MAPI, u"Wavepost:FolderSyncFlags"), 0u);
  EXPECT_EQ(admin::NamedPropId(device_, PS_MAPI, u"WavePost:PermanentDelete"), 0u);

  const std::vector<admin::Call> calls = admin::FindCalls({Op::kGetIDsFromNames, {}, {}, {}});
  // All six names must go to the store in one call, with the flag that creates those it does not
  // have yet.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].flags, MAPI_CREATE);
  EXPECT_EQ(calls[0].size, 6u);
  UninitializeTransport();
}

TEST_F(NamedPropsTest, RegistrationFailureStillOpensTheStoreWithAllTagsZero) {
  // The nonzero marker shows that a failed registration clears every slot instead of leaving old
  // tags in place.
  for (ULONG& tag : g_Transport.NamedPropTags) tag = 0xDEAD0003;
  admin::FailCall(Op::kGetIDsFromNames, admin::kAnyObject, 1, MAPI_E_NO_ACCESS);
  EXPECT_EQ(InitializeTransport(), S_OK);
  EXPECT_TRUE(IsStoreReady());
  for (ULONG tag : g_Transport.NamedPropTags) EXPECT_EQ(tag, 0u);
  UninitializeTransport();
}

TEST_F(NamedPropsTest, RefusesAClosedStore) {
  ULONG tags[kNamedPropCount] = {};
  EXPECT_EQ(RegisterNamedProps(tags), E_FAIL);
  EXPECT_TRUE(admin::CallLog().empty());
}

TEST_F(NamedPropsTest, NameRecordsThatCannotBeMadeGiveOutOfMemory) {
  ASSERT_EQ(InitializeTransport(), S_OK);
  // Six different nonzero values make it visible if a failure before the store call writes to the
  // caller's array.
  ULONG tags[kNamedPropCount] = {1, 2, 3, 4, 5, 6};
  // The opening has already logged one kGetIDsFromNames, which would spoil the count of 0 expected
  // below.
  admin::ClearCallLog();
  ce::testing::FailAllocationAt(1);
  EXPECT_EQ(RegisterNamedProps(tags), E_OUTOFMEMORY);
  ce::testing::ClearAllocationFaults();
  EXPECT_EQ(admin::CountCalls(Op::kGetIDsFromNames), 0u);
  EXPECT_EQ(tags[0], 1u);
  EXPECT_EQ(tags[5], 6u);
  EXPECT_EQ(RegisterNamedProps(nullptr), E_POINTER);
  UninitializeTransport();
}

TEST_F(NamedPropsTest, TheStoresTagArrayIsFreedAlsoWhenTheCallFails) {
  ASSERT_EQ(InitializeTransport(), S_OK);
  testing::FakeStore fake;
  // Hands out an array and still reports an error, so the caller owns a buffer although the call
  // failed. The buffer count of 0 below shows that RegisterNamedProps freed it.
  fake.getIDsFromNames = [](ULONG, const MAPINAMEID*, ULONG, SPropTagArray** out) {
    void* block = nullptr;
    MAPIAllocateBuffer(static_cast<ULONG>(CbSPropTagArray(6)), &block);
    *out = static_cast<SPropTagArray*>(block);
    (*out)->cValues = 6;
    return MAPI_E_NO_ACCESS;
  };
  IMsgStore* real = g_Transport.Store;
  g_Transport.Store = &fake;
  ULONG tags[kNamedPropCount] = {};
  EXPECT_EQ(RegisterNamedProps(tags), MAPI_E_NO_ACCESS);
  g_Transport.Store = real;
  for (ULONG tag : tags) EXPECT_EQ(tag, 0u);
  EXPECT_EQ(BuffersSinceSetUp(), 0);
  UninitializeTransport();
}

// A store that maps fewer names than asked, or answers some as unmapped (id 0 with PT_ERROR),
// leaves those tags unregistered instead of reading past its array or making bogus tags.
TEST_F(NamedPropsTest, ShortOrUnmappedAnswersLeaveTagsUnregistered) {
  ASSERT_EQ(InitializeTransport(), S_OK);
  struct Answer {
    std::vector<ULONG> ids;
    std::vector<ULONG> expected;
  };
  // The store returns ids with a type of 0, and the slot's own type is added: 0x80010000 in slot 0
  // becomes 0x80010003 (PT_LONG), and 0x80060000 in slot 5 becomes 0x8006000B (PT_BOOLEAN). The
  // first answer has two ids, so slots 2 to 5 stay 0. In the second, 0x0000000A is id 0 with
  // PT_ERROR, so slots 1 and 4 stay 0.
  const Answer answers[] = {
      {{0x80010000, 0x80020000}, {0x80010003, 0x8002001F, 0, 0, 0, 0}},
      {{0x80010000, 0x0000000A, 0x80030000, 0x80040000, 0x0000000A, 0x80060000},
       {0x80010003, 0, 0x8003001F, 0x8004001F, 0, 0x8006000B}},
  };
  for (const Answer& a : answers) {
    testing::FakeStore fake;
    fake.getIDsFromNames = [&a](ULONG count, const MAPINAMEID* names, ULONG flags,
                                SPropTagArray** out) {
      EXPECT_EQ(count, 6u);
      EXPECT_EQ(flags, MAPI_CREATE);
      for (ULONG i = 0; i < count; ++i) {
        EXPECT_EQ(names[i].ulKind, MNID_STRING);
        EXPECT_TRUE(IsEqualGUID(*names[i].lpguid, PS_MAPI));
      }
      void* block = nullptr;
      MAPIAllocateBuffer(static_cast<ULONG>(CbSPropTagArray(static_cast<ULONG>(a.ids.size()))),
                         &block);
      *out = static_cast<SPropTagArray*>(block);
      (*out)->cValues = static_cast<ULONG>(a.ids.size());
      ULONG* ids = (*out)->aulPropTag;
      for (std::size_t i = 0; i < a.ids.size(); ++i) ids[i] = a.ids[i];
      return a.ids.size() == 6 ? MAPI_W_ERRORS_RETURNED : S_OK;
    };
    IMsgStore* real = g_Transport.Store;
    g_Transport.Store = &fake;
    ULONG tags[kNamedPropCount] = {};
    // MAPI_W_ERRORS_RETURNED is a success code other than S_OK, so a partly mapped answer is
    // tested for not being negative.
    EXPECT_GE(RegisterNamedProps(tags), 0);
    g_Transport.Store = real;
    EXPECT_EQ(std::vector<ULONG>(tags, tags + kNamedPropCount), a.expected);
  }
  EXPECT_EQ(BuffersSinceSetUp(), 0);
  UninitializeTransport();
}

}  // namespace
}  // namespace tarnmail
