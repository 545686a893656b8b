#include "bench/store_world.h"

#include <cstdio>
#include <cstdlib>

#include "frame/library_entry.h"
#include "frame/transport_state.h"
#include "listeners/listener_registry.h"
#include "tarnmail.h"

namespace tarnmail::bench {

namespace admin = mapi::admin;

StoreWorld& StoreWorld::Get() {
  static StoreWorld* world = new StoreWorld();
  return *world;
}

StoreWorld::StoreWorld() {
  admin::Reset();
  device_ = admin::CreateDevice();
  admin::SetCurrentDevice(device_);
  admin::SetSubmitHandler(
      [](admin::DeviceId, admin::ObjectId message) { admin::DeleteObject(message); });
  // As the shared object's load does: the registry first, then process attach.
  ConstructListenerRegistry();
  LibraryMain(DLL_PROCESS_ATTACH);
  if (InitializeTransport() != S_OK) {
    std::fprintf(stderr, "InitializeTransport failed:\n%s\n", admin::DumpCallLog().c_str());
    std::abort();
  }
}

StoreWorld::ObjectId StoreWorld::Folder(admin::Special which) const {
  return admin::SpecialFolder(device_, which);
}

IUnknown* StoreWorld::Open(ObjectId object) const {
  const std::vector<BYTE> id = admin::EntryIdOf(object);
  ULONG type = 0;
  IUnknown* opened = nullptr;
  const HRESULT hr = g_Transport.Session->OpenEntry(static_cast<ULONG>(id.size()), id.data(),
                                                    nullptr, MAPI_MODIFY, &type, &opened);
  if (hr < 0) return nullptr;
  return opened;
}

}  // namespace tarnmail::bench
