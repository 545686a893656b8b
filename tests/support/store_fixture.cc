#include "tests/support/store_fixture.h"

#include "frame/library_entry.h"
#include "frame/transport_session.h"
#include "frame/transport_state.h"
#include "tarnmail.h"

namespace tarnmail::testing {

namespace admin = mapi::admin;

void StoreFixture::SetUp() {
  admin::Reset();
  ce::testing::ClearAllocationFaults();
  baseBuffers_ = admin::LiveBuffers();
  baseObjects_ = admin::LiveObjects();
  device_ = admin::CreateDevice(Options());
  admin::SetCurrentDevice(device_);
  clock_.emplace();
  LibraryMain(DLL_PROCESS_ATTACH);
  if (OpenOnSetUp()) {
    ASSERT_EQ(InitializeTransport(), S_OK) << admin::DumpCallLog();
  }
  admin::ClearCallLog();
}

void StoreFixture::TearDown() {
  admin::ClearFaults();
  ce::testing::ClearAllocationFaults();
  InterlockedExchange(&g_Transport.ProcessDetaching, 0);
  if (IsStoreReady() || g_Transport.Session != nullptr || g_Transport.Store != nullptr) {
    ShutdownTransport();
  }
  g_Transport.InitCount = 0;
  for (ULONG& tag : g_Transport.NamedPropTags) tag = 0;
  LibraryMain(DLL_PROCESS_DETACH);
  clock_.reset();
  EXPECT_EQ(BuffersSinceSetUp(), 0) << "store buffers leaked";
  EXPECT_EQ(ObjectsSinceSetUp(), 0) << "store objects leaked";
  EXPECT_EQ(admin::InitializeCount(), 0) << "MAPI left initialised";
  admin::Reset();
}

admin::ObjectId StoreFixture::Folder(admin::Special which) const {
  return admin::SpecialFolder(device_, which);
}

admin::ObjectId StoreFixture::AddMessage(ObjectId folder, std::vector<admin::Prop> props) {
  admin::MessageSpec spec;
  spec.props = std::move(props);
  return admin::AddMessage(folder, spec);
}

IUnknown* StoreFixture::OpenEntry(ObjectId object, ULONG expectedType) {
  const std::vector<BYTE> id = admin::EntryIdOf(object);
  IMAPISession* session = g_Transport.Session;
  EXPECT_NE(session, nullptr) << "the transport is not open";
  if (session == nullptr) return nullptr;
  ULONG type = 0;
  IUnknown* opened = nullptr;
  const HRESULT hr = session->OpenEntry(static_cast<ULONG>(id.size()), id.data(), nullptr,
                                        MAPI_MODIFY, &type, &opened);
  EXPECT_GE(hr, 0);
  EXPECT_EQ(type, expectedType);
  if (opened != nullptr && type != expectedType) {
    opened->Release();
    return nullptr;
  }
  return opened;
}

IMessage* StoreFixture::OpenMessage(ObjectId message) {
  return static_cast<IMessage*>(OpenEntry(message, MAPI_MESSAGE));
}

IMAPIFolder* StoreFixture::OpenFolder(ObjectId folder) {
  return static_cast<IMAPIFolder*>(OpenEntry(folder, MAPI_FOLDER));
}

long StoreFixture::BuffersSinceSetUp() const {
  return admin::LiveBuffers() - baseBuffers_;
}
long StoreFixture::ObjectsSinceSetUp() const {
  return admin::LiveObjects() - baseObjects_;
}

}  // namespace tarnmail::testing
