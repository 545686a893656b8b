// The process-wide store the store-based fuzz targets run in, built by the shared world builder
// (tests/support/world): one device, made current, the virtual clock on (so the library's
// retry sleeps cost nothing), the library attached and the transport open. Set up on first use
// and kept for the whole run.
#pragma once

#include <vector>

#include "platform/mapi/admin.h"
#include "platform/mapi/mapi.h"
#include "tests/support/world/store_world.h"

namespace tarnmail::fuzz {

class StoreWorld {
 public:
  using ObjectId = mapi::admin::ObjectId;

  static StoreWorld& Get();

  ObjectId Inbox() const;
  ObjectId Outbox() const;
  // Opened through the library's session with MAPI_MODIFY; null if it cannot be.
  IMessage* OpenMessage(ObjectId message) const;

  // Store buffers and objects alive now; a target compares them before and after one input.
  static long LiveBuffers() { return mapi::admin::LiveBuffers(); }
  static long LiveObjects() { return mapi::admin::LiveObjects(); }

 private:
  StoreWorld();
  world::StoreWorld world_;
};

}  // namespace tarnmail::fuzz
