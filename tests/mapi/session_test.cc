// Initialisation, logon, the default store and the device MAPILogonEx opens.
#include <gtest/gtest.h>

#include "tests/mapi/mapi_fixture.h"

namespace mapi_test {
namespace {

// Checks the steps before any store object exists: MAPIInitialize, then MAPILogonEx, then
// OpenMsgStore on the session. It builds on the plain gtest fixture because the tests make those
// calls themselves and count them from zero. The current device is global state that each logon
// reads and may set, so it is reset before and after every test. Releases come before
// MAPIUninitialize in each test that logs on.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override { admin::Reset(); }
  void TearDown() override {
    // A provider set by a test may capture that test's locals by reference. Clearing it here also
    // covers a test that an ASSERT ended early.
    admin::SetDefaultDeviceProvider(nullptr);
    admin::Reset();
  }
};

TEST_F(SessionTest, InitializeIsCountedAndLogonNeedsIt) {
  // Starts from a junk pointer so that the check below can see a failed logon clear the output.
  IMAPISession* session = reinterpret_cast<IMAPISession*>(0x1);
  EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, &session), MAPI_E_NOT_INITIALIZED);
  EXPECT_EQ(session, nullptr);
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  EXPECT_EQ(admin::InitializeCount(), 2);
  MAPIUninitialize();
  // One uninitialise for two initialises leaves the library usable; only the last matching one
  // brings the count to 0.
  EXPECT_EQ(admin::InitializeCount(), 1);
  MAPIUninitialize();
  MAPIUninitialize();  // unmatched: stays at 0
  EXPECT_EQ(admin::InitializeCount(), 0);
  EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, &session), MAPI_E_NOT_INITIALIZED);
  // The count is 0 here too, so this result shows that the output pointer is checked before the
  // initialisation.
  EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, nullptr), MAPI_E_INVALID_PARAMETER);
}

TEST_F(SessionTest, LogonOpensTheCurrentDeviceOrTheProvidedOne) {
  const admin::DeviceId first = admin::CreateDevice();
  const admin::DeviceId second = admin::CreateDevice();
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  // Finds a session's device from outside: the default store's entry id is read, and admin maps
  // that id to its device.
  auto storeDevice = [](IMAPISession* session) {
    Ref<IMsgStore> store;
    EXPECT_EQ(session->OpenMsgStore(0, 0, nullptr, nullptr, 0, store.out()), S_OK);
    SizedPropTagArray<1> tags = {1, {PR_ENTRYID}};
    ULONG count = 0;
    Buffer<SPropValue> values;
    EXPECT_EQ(store->GetProps(tags.get(), 0, &count, values.out()), S_OK);
    return admin::DeviceOf(admin::FromEntryId(values[0].Value.bin.lpb, values[0].Value.bin.cb));
  };

  admin::SetCurrentDevice(second);
  Ref<IMAPISession> session;
  ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, session.out()), S_OK);
  EXPECT_EQ(storeDevice(session.get()), second);

  // Device 0 stands for none, so the next logon has to ask the provider.
  admin::SetCurrentDevice(0);
  int asked = 0;
  // Counts its calls, so the test can tell a provider asked once from one asked at each logon.
  admin::SetDefaultDeviceProvider([&asked, first] {
    ++asked;
    return first;
  });
  ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, session.out()), S_OK);
  EXPECT_EQ(storeDevice(session.get()), first);
  EXPECT_EQ(admin::CurrentDevice(), first);
  ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, session.out()), S_OK);
  EXPECT_EQ(asked, 1);  // the provided device stays current

  // Nothing set up and no provider: a plain device is made.
  admin::SetDefaultDeviceProvider(nullptr);
  admin::SetCurrentDevice(0);
  ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, session.out()), S_OK);
  const admin::DeviceId made = admin::CurrentDevice();
  EXPECT_NE(made, first);
  EXPECT_NE(made, second);
  EXPECT_EQ(storeDevice(session.get()), made);
  // Released by hand, since the Ref's own release at the end of the scope would come after
  // MAPIUninitialize.
  session.reset();
  MAPIUninitialize();
}

TEST_F(SessionTest, OpenMsgStoreTakesTheStoreIdOrNone) {
  const admin::DeviceId device = admin::CreateDevice();
  admin::SetCurrentDevice(device);
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  Ref<IMAPISession> session;
  ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, session.out()), S_OK);
  std::vector<BYTE> storeId = admin::EntryIdOf(admin::StoreOf(device));
  std::vector<BYTE> folderId =
      admin::EntryIdOf(admin::SpecialFolder(device, admin::Special::kInbox));
  Ref<IMsgStore> store;
  EXPECT_EQ(session->OpenMsgStore(0, 20, storeId.data(), nullptr, 0, store.out()), S_OK);
  EXPECT_TRUE(store);
  // This id has the right length, 20, but names a folder, so the refusal rests on what it names
  // and not on its size.
  EXPECT_EQ(session->OpenMsgStore(0, 20, folderId.data(), nullptr, 0, store.out()),
            MAPI_E_INVALID_ENTRYID);
  // The earlier successful open had filled this Ref, so the failed call must have cleared it.
  EXPECT_FALSE(store);
  EXPECT_EQ(session->OpenMsgStore(0, 0, nullptr, nullptr, 0, nullptr), MAPI_E_INVALID_PARAMETER);
  // An empty id on the store opens its root folder.
  ULONG type = 0;
  Ref<IUnknown> root;
  ASSERT_EQ(session->OpenMsgStore(0, 0, nullptr, nullptr, 0, store.out()), S_OK);
  ASSERT_EQ(store->OpenEntry(0, nullptr, nullptr, 0, &type, root.out()), S_OK);
  EXPECT_EQ(type, MAPI_FOLDER);

  // After Logoff the session opens nothing more; objects it opened keep working.
  EXPECT_EQ(session->Logoff(0, 0, 0), S_OK);
  Ref<IMsgStore> late;
  // Only the session is closed by Logoff; the store opened before it still answers below.
  EXPECT_EQ(session->OpenMsgStore(0, 0, nullptr, nullptr, 0, late.out()), MAPI_E_CALL_FAILED);
  SizedPropTagArray<1> tags = {1, {PR_IPM_SUBTREE_ENTRYID}};
  ULONG count = 0;
  Buffer<SPropValue> values;
  EXPECT_EQ(store->GetProps(tags.get(), 0, &count, values.out()), S_OK);
  // Everything is released before the count, as an object still held here would show up in
  // LiveObjects.
  root.reset();
  store.reset();
  session.reset();
  MAPIUninitialize();
  EXPECT_EQ(admin::LiveObjects(), 0);
}

TEST_F(SessionTest, DestroyedDeviceLeavesItsObjectsAnsweringNotFound) {
  const admin::DeviceId device = admin::CreateDevice();
  admin::SetCurrentDevice(device);
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  Ref<IMAPISession> session;
  ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, session.out()), S_OK);
  Ref<IMsgStore> store;
  ASSERT_EQ(session->OpenMsgStore(0, 0, nullptr, nullptr, 0, store.out()), S_OK);
  // The store and session are still held, so the calls below reach objects whose device is gone.
  admin::DestroyDevice(device);
  EXPECT_EQ(admin::CurrentDevice(), 0u);
  SizedPropTagArray<1> tags = {1, {PR_IPM_SUBTREE_ENTRYID}};
  ULONG count = 0;
  Buffer<SPropValue> values;
  // The call fails as a whole, rather than returning a warning with an error slot.
  EXPECT_EQ(store->GetProps(tags.get(), 0, &count, values.out()), MAPI_E_NOT_FOUND);
  ULONG type = 0;
  Ref<IUnknown> object;
  EXPECT_EQ(store->OpenEntry(0, nullptr, nullptr, 0, &type, object.out()), MAPI_E_NOT_FOUND);
  // Releasing must still work once the device is destroyed.
  store.reset();
  session.reset();
  MAPIUninitialize();
}

}  // namespace
}  // namespace mapi_test
