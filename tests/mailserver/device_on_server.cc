/*
 * Finds the service folder below a device's IPM subtree and switches bit 0 of its sync flags. The
 * property tag comes from a MAPI session opened for that device; the flags are then written
 * through the admin interface and the device is asked for a pass.
 */
#include "tests/mailserver/device_on_server.h"

#include "platform/mapi/mapi.h"

namespace mailserver_test {
namespace admin = mapi::admin;

admin::ObjectId DeviceOnServerTest::ServiceFolderOf(device::SimulatedDevice* device) {
  return admin::FindFolder(admin::SpecialFolder(device->Id(), admin::Special::kIpmSubtree),
                           kServiceFolderName);
}

void DeviceOnServerTest::SetServiceFolderSync(device::SimulatedDevice* device, bool on) {
  // The named property's tag as the store hands it out to a session.
  admin::SetCurrentDevice(device->Id());
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  IMAPISession* session = nullptr;
  IMsgStore* store = nullptr;
  ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, &session), S_OK);
  ASSERT_EQ(session->OpenMsgStore(0, 0, nullptr, nullptr, MAPI_MODIFY, &store), S_OK);
  MAPINAMEID name{&PS_MAPI, MNID_STRING, {}};
  name.Kind.lpwstrName = u"WavePost:FolderSyncFlags";
  SPropTagArray* tags = nullptr;
  EXPECT_EQ(store->GetIDsFromNames(1, &name, MAPI_CREATE, &tags), S_OK);
  // Tags for names come back without a type, so PT_LONG is put in.
  const ULONG tag = tags != nullptr ? CHANGE_PROP_TYPE(tags->aulPropTag[0], PT_LONG) : 0;
  MAPIFreeBuffer(tags);
  store->Release();
  session->Logoff(0, 0, 0);
  session->Release();
  MAPIUninitialize();
  ASSERT_NE(tag, 0u);

  const admin::ObjectId folder = ServiceFolderOf(device);
  ASSERT_NE(folder, admin::kNoObject);
  const LONG flags = admin::GetLong(folder, tag).value_or(0);
  // The other bits stay: 6 becomes 7 when on, 7 becomes 6 when off.
  ASSERT_TRUE(admin::SetProps(folder, {admin::Prop::Long(tag, on ? flags | 1 : flags & ~1)}));
  device->RequestPass();
}

}  // namespace mailserver_test
