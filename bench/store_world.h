// The world the store benchmarks run in: one device made current, real time, the library
// attached and the transport open. Made on first use and kept for the run. Submitted
// messages are taken out of the store as they are submitted, so long runs do not grow it.
#pragma once

#include <vector>

#include "platform/mapi/admin.h"
#include "platform/mapi/mapi.h"

namespace tarnmail::bench {

class StoreWorld {
 public:
  using ObjectId = mapi::admin::ObjectId;

  static StoreWorld& Get();

  mapi::admin::DeviceId device() const { return device_; }
  ObjectId Folder(mapi::admin::Special which) const;
  // Opened through the library's session (MAPI_MODIFY); null on failure. The caller releases.
  IUnknown* Open(ObjectId object) const;

 private:
  StoreWorld();
  mapi::admin::DeviceId device_ = 0;
};

}  // namespace tarnmail::bench
