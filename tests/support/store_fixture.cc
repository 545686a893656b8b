/*
 * Runs a library test inside a world of its own and checks what it left behind. SetUp builds the
 * world before attaching the library, and TearDown goes the other way, reading the counts while
 * the world that holds their baselines still exists. Messages are made on the admin side but
 * opened through the library's session, so opening needs the transport open.
 */
#include "tests/support/store_fixture.h"

#include "frame/transport_state.h"
#include "tarnmail.h"
#include "tests/support/world/library_world.h"

namespace tarnmail::testing {

namespace admin = mapi::admin;

void StoreFixture::SetUp() {
  world_.emplace(world::WorldOptions{Options(), true});
  device_ = world_->device();
  world::AttachLibrary(false);
  if (OpenOnSetUp()) {
    // A failed assertion leaves SetUp here, with the call log uncleared; TearDown still runs.
    ASSERT_EQ(InitializeTransport(), S_OK) << admin::DumpCallLog();
  }
  admin::ClearCallLog();
}

void StoreFixture::TearDown() {
  // Faults go first, so that one still armed cannot hit the shutdown in DetachLibrary.
  admin::ClearFaults();
  ce::testing::ClearAllocationFaults();
  world::DetachLibrary();
  world_->StopClock();
  // Counted only after the detach, since what an open transport still holds would show up as
  // leaks.
  EXPECT_EQ(BuffersSinceSetUp(), 0) << "store buffers leaked";
  EXPECT_EQ(ObjectsSinceSetUp(), 0) << "store objects leaked";
  EXPECT_EQ(admin::InitializeCount(), 0) << "MAPI left initialised";
  world_.reset();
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
  EXPECT_NE(g_Transport.Session, nullptr) << "the transport is not open";
  if (g_Transport.Session == nullptr) return nullptr;
  HRESULT hr = E_FAIL;
  ULONG type = 0;
  IUnknown* opened = world::OpenThroughLibrary(admin::EntryIdOf(object), expectedType, &hr, &type);
  EXPECT_GE(hr, 0);
  EXPECT_EQ(type, expectedType);
  return opened;
}

IMessage* StoreFixture::OpenMessage(ObjectId message) {
  // The cast relies on OpenThroughLibrary, which returns null for an object of another type.
  return static_cast<IMessage*>(OpenEntry(message, MAPI_MESSAGE));
}

IMAPIFolder* StoreFixture::OpenFolder(ObjectId folder) {
  return static_cast<IMAPIFolder*>(OpenEntry(folder, MAPI_FOLDER));
}

long StoreFixture::BuffersSinceSetUp() const {
  return world_ ? world_->BuffersSinceStart() : 0;
}
long StoreFixture::ObjectsSinceSetUp() const {
  return world_ ? world_->ObjectsSinceStart() : 0;
}

}  // namespace tarnmail::testing
