// The engine as the rest of the library reaches it: its start on the first listener
// registration, its end in ShutdownTransport, and the export that schedules a search.
#include "engine/engine_start.h"
#include "engine/notification_engine.h"
#include "frame/allocation.h"
#include "frame/library_entry.h"
#include "frame/transport_state.h"
#include "store/lock_guard.h"
#include "store/service_folder.h"
#include "store/store_ref.h"

namespace tarnmail {
namespace {

// Guards reading TransportState's Engine together with taking a reference on it, against
// forgetting it before the library's reference goes. Held for a few instructions only and
// never while waiting for anything, so ScheduleMessageSearch, which may run inside a listener
// callback while a shutdown holds TransportLock and waits for that callback's thread, never
// waits for TransportLock.
volatile LONG g_EngineAccess = 0;

class EngineAccessGuard {
 public:
  EngineAccessGuard() {
    while (InterlockedCompareExchange(&g_EngineAccess, 1, 0) != 0) Sleep(0);
  }
  ~EngineAccessGuard() { InterlockedExchange(&g_EngineAccess, 0); }
  EngineAccessGuard(const EngineAccessGuard&) = delete;
  EngineAccessGuard& operator=(const EngineAccessGuard&) = delete;
};

void PublishEngine(NotificationEngine* engine) {
  EngineAccessGuard guard;
  g_Transport.Engine = engine;
}

// The engine with a reference for the caller, or null when none runs.
NotificationEngine* AcquireEngine() {
  EngineAccessGuard guard;
  if (!IsEngineStarted()) return nullptr;
  NotificationEngine* engine = g_Transport.Engine;
  if (engine != nullptr) engine->AddRef();
  return engine;
}

// Made at the first engine start, after the advise: exit destroys it in the reverse order of
// construction, so before the store's notification parts the engine's threads use, and it
// stops the engine. (A static object rather than an exit handler: its destruction is tied to
// this library, so an unload runs it as well and nothing of it outlives the unload.)
struct ExitStop {
  ExitStop() = default;
  ExitStop(const ExitStop&) = delete;
  ExitStop& operator=(const ExitStop&) = delete;
  ~ExitStop() { StopForProcessExit(); }
};

void RegisterExitStop() {
  static ExitStop stop;
}

}  // namespace

HRESULT StartEngine() {
  LockGuard guard(&g_Transport.TransportLock);
  if (!IsStoreReady()) return E_FAIL;
  if (IsEngineStarted()) return S_OK;
  EnsureServiceFolderSync(TRUE);  // its result does not decide the start

  NotificationEngine* engine = NewObject<NotificationEngine>(g_Transport.Session);
  if (engine == nullptr) return E_OUTOFMEMORY;
  PublishEngine(engine);
  engine->AddRef();  // the library's one reference
  const HRESULT hr = engine->Start();
  if (SUCCEEDED(hr)) {
    InterlockedExchange(&g_Transport.EngineStarted, 1);
    // After the advise: the store's notification parts exist by now, and exit destroys in
    // the reverse order of construction.
    RegisterExitStop();
    return hr;
  }
  StopAndReleaseEngine(engine);
  return hr;
}

namespace {

bool StopAndRelease(NotificationEngine* engine) {
  if (engine == nullptr) return true;
  // The caller's reference, given back once the threads have had their time.
  const StoreRef<NotificationEngine> reference(engine);
  engine->Stop();
  // The threads get their bounded time here, before the caller logs off the session; one that
  // outlives it keeps the engine alive with its own reference.
  return engine->WaitForThreads();
}

}  // namespace

bool StopAndReleaseEngine() {
  NotificationEngine* engine = nullptr;
  {
    // Taken once: a shutdown and a process detach never both release the library's reference.
    EngineAccessGuard guard;
    engine = g_Transport.Engine;
    g_Transport.Engine = nullptr;
  }
  return StopAndRelease(engine);
}

bool StopAndReleaseEngine(NotificationEngine* engine) {
  {
    EngineAccessGuard guard;
    if (g_Transport.Engine == engine) g_Transport.Engine = nullptr;
  }
  return StopAndRelease(engine);
}

void NoteRemovedByApplication(const BYTE* entryId, ULONG entryIdSize, bool hard) {
  const StoreRef<NotificationEngine> engine(AcquireEngine());
  if (!engine) return;
  engine->Delivery.NoteRemovedByApplication(entryId, entryIdSize, hard);
}

}  // namespace tarnmail

void ScheduleMessageSearch(int32_t delayMilliseconds) {
  const tarnmail::StoreRef<tarnmail::NotificationEngine> engine(tarnmail::AcquireEngine());
  if (!engine) return;
  engine->ScheduleSearch(delayMilliseconds);
}
