/*
 * Brackets a test's use of the global store between two resets, and measures leaks against counts
 * taken in between.
 */
#include "tests/support/world/store_world.h"

namespace tarnmail::world {

namespace admin = mapi::admin;

StoreWorld::StoreWorld(const WorldOptions& options) {
  admin::Reset();
  ce::testing::ClearAllocationFaults();
  // Must stay ahead of CreateDevice: with 3 objects alive here and 5 later, ObjectsSinceStart
  // answers 2, whatever made them.
  baseBuffers_ = admin::LiveBuffers();
  baseObjects_ = admin::LiveObjects();
  device_ = admin::CreateDevice(options.device);
  admin::SetCurrentDevice(device_);
  if (options.virtualClock) clock_.emplace();
}

StoreWorld::~StoreWorld() {
  clock_.reset();
  admin::Reset();
}

StoreWorld::ObjectId StoreWorld::Folder(admin::Special which) const {
  return admin::SpecialFolder(device_, which);
}

long StoreWorld::BuffersSinceStart() const {
  return admin::LiveBuffers() - baseBuffers_;
}

long StoreWorld::ObjectsSinceStart() const {
  return admin::LiveObjects() - baseObjects_;
}

}  // namespace tarnmail::world
