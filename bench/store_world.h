// The world the store benchmarks run in, built by the shared world builder
// (tests/support/world): one device made current, real time, the library attached, the
// transport open and the engine started (as in a process that both sends and receives,
// whatever order the benchmarks run in). Made on first use and kept for the run. Submitted
// messages are taken out of the store as they are submitted, so long runs do not grow it.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/mapi/admin.h"
#include "platform/mapi/mapi.h"
#include "tarnmail.h"
#include "tests/support/world/store_world.h"

namespace tarnmail::bench {

class StoreWorld {
 public:
  using ObjectId = mapi::admin::ObjectId;

  static StoreWorld& Get();

  // The world's one listener claims the channel key "bench"; its deliveries go to handler
  // (none set: each message is consumed and deleted).
  static void SetDeliveryHandler(DeliveryCallback handler);
  static int32_t FilterBench(const TarnmailChar* key);
  // Closes and reopens the transport. Without engine the new session watches nothing (the
  // listener stays registered; the engine starts again with the next call that asks for it).
  static void RestartTransport(bool engine);

  // Removes whatever messages the Inbox holds and says how many: a benchmark that leaves
  // messages there makes every later search read them.
  static std::size_t EmptyInbox();

  mapi::admin::DeviceId device() const { return world_.device(); }
  ObjectId Folder(mapi::admin::Special which) const;
  // Opened through the library's session (MAPI_MODIFY); null on failure. The caller releases.
  IUnknown* Open(ObjectId object) const;
  // The same for an entry id at hand.
  static IUnknown* OpenEntry(const std::vector<BYTE>& id);

 private:
  StoreWorld();
  world::StoreWorld world_;
};

// The test store's call log is off while the benchmarks measure, so neither side pays for it.
// It is on, empty at first, for the lifetime of one of these: a small round whose calls are
// counted.
class CountedCalls {
 public:
  CountedCalls();
  ~CountedCalls();
  CountedCalls(const CountedCalls&) = delete;
  CountedCalls& operator=(const CountedCalls&) = delete;

  // Calls that reached the store: everything but buffer allocations and the batches handed
  // to sinks.
  std::size_t StoreCalls() const;
  // MAPIAllocateBuffer calls, which only the library makes.
  std::size_t BufferAllocations() const;
};

}  // namespace tarnmail::bench
