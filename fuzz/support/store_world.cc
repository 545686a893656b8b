#include "fuzz/support/store_world.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/ce/testing.h"
#include "tarnmail.h"
#include "tests/support/world/library_world.h"

namespace tarnmail::fuzz {

namespace admin = mapi::admin;

namespace {

// A deadlock under the virtual clock is a fault like any other: keep the input.
void AbortOnDeadlock(const std::string& report) {
  std::fprintf(stderr, "platform deadlock:\n%s\n", report.c_str());
  std::abort();
}

// Names the thread and installs the deadlock handler before the world uses the platform.
world::WorldOptions FuzzWorldOptions() {
  ce::testing::SetCurrentThreadName("fuzz main");
  ce::testing::SetDeadlockHandler(AbortOnDeadlock);
  return {};
}

}  // namespace

StoreWorld& StoreWorld::Get() {
  static StoreWorld* world = new StoreWorld();  // lives until exit, like the store
  return *world;
}

StoreWorld::StoreWorld() : world_(FuzzWorldOptions()) {
  world::AttachLibrary(false);
  if (InitializeTransport() != S_OK) {
    std::fprintf(stderr, "InitializeTransport failed:\n%s\n", admin::DumpCallLog().c_str());
    std::abort();
  }
}

StoreWorld::ObjectId StoreWorld::Inbox() const {
  return world_.Inbox();
}

StoreWorld::ObjectId StoreWorld::Outbox() const {
  return world_.Outbox();
}

IMessage* StoreWorld::OpenMessage(ObjectId message) const {
  return static_cast<IMessage*>(world::OpenThroughLibrary(admin::EntryIdOf(message), MAPI_MESSAGE));
}

}  // namespace tarnmail::fuzz
