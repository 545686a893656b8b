// The store side of every world the tests, benchmarks and fuzz targets run in: the store
// reset, one device made and made current, the virtual clock on when asked, and the counts of
// live store objects and buffers taken before anything was made, so that a leak shows as a
// difference. Platform only: suites that reach the library through its exports use it too.
// Library worlds add library_world.h on top.
//
//   StoreWorld world({.virtualClock = true});
//   ObjectId m = mapi::admin::AddMessage(world.Inbox(), spec);
//   ...
//   world.StopClock();
//   EXPECT_EQ(world.ObjectsSinceStart(), 0);
#pragma once

#include <optional>

#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"

namespace tarnmail::world {

struct WorldOptions {
  mapi::admin::DeviceOptions device;  // folders, omitted store properties
  bool virtualClock = true;           // on for the world's lifetime (StopClock ends it sooner)
};

class StoreWorld {
 public:
  using ObjectId = mapi::admin::ObjectId;
  using DeviceId = mapi::admin::DeviceId;

  // Resets the store and the allocation faults, counts what is alive, makes the device current
  // and turns the clock on.
  explicit StoreWorld(const WorldOptions& options = {});
  // Restores the clock and resets the store (its devices, faults, call log and advises).
  ~StoreWorld();
  StoreWorld(const StoreWorld&) = delete;
  StoreWorld& operator=(const StoreWorld&) = delete;

  DeviceId device() const { return device_; }
  ObjectId Folder(mapi::admin::Special which) const;
  ObjectId Inbox() const { return Folder(mapi::admin::Special::kInbox); }
  ObjectId Outbox() const { return Folder(mapi::admin::Special::kOutbox); }

  // The clock back to what it was before the world (before a leak check that must not wait).
  void StopClock() { clock_.reset(); }

  // Store buffers and objects made since the world began and not yet freed or released.
  long BuffersSinceStart() const;
  long ObjectsSinceStart() const;

 private:
  long baseBuffers_ = 0;
  long baseObjects_ = 0;
  DeviceId device_ = 0;
  std::optional<ce::testing::VirtualClockScope> clock_;
};

}  // namespace tarnmail::world
