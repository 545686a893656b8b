#include "fuzz/support/store_world.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "frame/library_entry.h"
#include "frame/transport_state.h"
#include "platform/ce/testing.h"
#include "tarnmail.h"

namespace tarnmail::fuzz {

namespace admin = mapi::admin;

namespace {

// A deadlock under the virtual clock is a fault like any other: keep the input.
void AbortOnDeadlock(const std::string& report) {
  std::fprintf(stderr, "platform deadlock:\n%s\n", report.c_str());
  std::abort();
}

}  // namespace

StoreWorld& StoreWorld::Get() {
  static StoreWorld* world = new StoreWorld();  // lives until exit, like the store
  return *world;
}

StoreWorld::StoreWorld() {
  ce::testing::SetCurrentThreadName("fuzz main");
  ce::testing::SetDeadlockHandler(AbortOnDeadlock);
  admin::Reset();
  device_ = admin::CreateDevice();
  admin::SetCurrentDevice(device_);
  ce::testing::UseVirtualClock(true);
  LibraryMain(DLL_PROCESS_ATTACH);
  if (InitializeTransport() != S_OK) {
    std::fprintf(stderr, "InitializeTransport failed:\n%s\n", admin::DumpCallLog().c_str());
    std::abort();
  }
}

StoreWorld::ObjectId StoreWorld::Inbox() const {
  return admin::SpecialFolder(device_, admin::Special::kInbox);
}

StoreWorld::ObjectId StoreWorld::Outbox() const {
  return admin::SpecialFolder(device_, admin::Special::kOutbox);
}

IMessage* StoreWorld::OpenMessage(ObjectId message) const {
  const std::vector<BYTE> id = admin::EntryIdOf(message);
  ULONG type = 0;
  IUnknown* opened = nullptr;
  const HRESULT hr = g_Transport.Session->OpenEntry(static_cast<ULONG>(id.size()), id.data(),
                                                    nullptr, MAPI_MODIFY, &type, &opened);
  if (hr < 0 || opened == nullptr) return nullptr;
  if (type != MAPI_MESSAGE) {
    opened->Release();
    return nullptr;
  }
  return static_cast<IMessage*>(opened);
}

}  // namespace tarnmail::fuzz
