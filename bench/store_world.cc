/*
 * Builds the one store the benchmarks share and keeps it for the whole process. The first Get()
 * runs the constructor, which attaches the library, opens the transport and registers a listener;
 * deliveries then reach the current handler through a global pointer. RestartTransport renews the
 * session around that world, and CountedCalls turns the global call log on for a counted stretch.
 */
#include "bench/store_world.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tarnmail.h"
#include "tests/support/world/library_world.h"

namespace tarnmail::bench {

namespace admin = mapi::admin;

namespace {

std::atomic<DeliveryCallback> g_handler{nullptr};

int32_t Deliver(IncomingMessage* message, const TarnmailChar* sender, const TarnmailChar* subject,
                const TarnmailChar* messageClass, uint32_t payloadLength, uint32_t entryIdLength,
                uint32_t payloadKind) {
  // Loaded once, so the null test and the call use the same pointer even if SetDeliveryHandler
  // runs in between. A handler already entered may still be running after it is replaced.
  const DeliveryCallback handler = g_handler.load();
  return handler == nullptr ? 1
                            : handler(message, sender, subject, messageClass, payloadLength,
                                      entryIdLength, payloadKind);
}

}  // namespace

void StoreWorld::SetDeliveryHandler(DeliveryCallback handler) {
  g_handler.store(handler);
}

int32_t StoreWorld::FilterBench(const TarnmailChar* key) {
  return std::u16string_view(key) == u"bench" ? 0 : 2;
}

StoreWorld& StoreWorld::Get() {
  // Never deleted, so the world's destructor does not run at exit.
  static StoreWorld* world = new StoreWorld();
  return *world;
}

StoreWorld::StoreWorld() : world_(world::WorldOptions{{}, false}) {
  admin::SetSubmitHandler(
      [](admin::DeviceId, admin::ObjectId message) { admin::DeleteObject(message); });
  world::AttachLibrary(true);
  if (InitializeTransport() != S_OK) {
    std::fprintf(stderr, "InitializeTransport failed:\n%s\n", admin::DumpCallLog().c_str());
    std::abort();
  }
  TarnmailResult result = 0;
  if (RegisterListener(Deliver, FilterBench, &result) == nullptr || result < 0) {
    std::fprintf(stderr, "RegisterListener failed: %08x\n", static_cast<unsigned>(result));
    std::abort();
  }
  // Switched off only after setup, because the failure report above dumps this log.
  admin::SetCallLogging(false);
}

// Not to be called while a CountedCalls is alive: the one inside clears the log on entry and exit
// and leaves logging off, so the outer count would be lost.
void StoreWorld::RestartTransport(bool engine) {
  Get();
  UninitializeTransport();
  const CountedCalls logged;  // for the report of a failure
  if (InitializeTransport() != S_OK) {
    std::fprintf(stderr, "InitializeTransport failed:\n%s\n", admin::DumpCallLog().c_str());
    std::abort();
  }
  if (engine) {
    // The first registration of a session starts its engine.
    TarnmailResult result = 0;
    UnregisterListener(RegisterListener(Deliver, FilterBench, &result));
  }
}

std::size_t StoreWorld::EmptyInbox() {
  const std::vector<ObjectId> strays = admin::Contents(Get().Folder(admin::Special::kInbox));
  for (const ObjectId message : strays) admin::DeleteObject(message);
  return strays.size();
}

StoreWorld::ObjectId StoreWorld::Folder(admin::Special which) const {
  return world_.Folder(which);
}

IUnknown* StoreWorld::Open(ObjectId object) const {
  return OpenEntry(admin::EntryIdOf(object));
}

IUnknown* StoreWorld::OpenEntry(const std::vector<BYTE>& id) {
  return world::OpenThroughLibrary(id, 0);
}

CountedCalls::CountedCalls() {
  admin::ClearCallLog();
  admin::SetCallLogging(true);
}

CountedCalls::~CountedCalls() {
  admin::SetCallLogging(false);
  admin::ClearCallLog();
}

std::size_t CountedCalls::StoreCalls() const {
  std::size_t calls = 0;
  for (const admin::Call& call : admin::CallLog()) {
    // An operation not listed here counts: one kRelease, one kMAPIAllocateBuffer and two other
    // entries give 2.
    switch (call.op) {
      case admin::Op::kMAPIAllocateBuffer:
      case admin::Op::kOnNotify:
      case admin::Op::kRelease:
      case admin::Op::kMAPIFreeBuffer:
        break;
      default:
        ++calls;
    }
  }
  return calls;
}

std::size_t CountedCalls::BufferAllocations() const {
  return admin::CountCalls(admin::Op::kMAPIAllocateBuffer);
}

}  // namespace tarnmail::bench
