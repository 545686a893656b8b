#include "engine/engine_threads.h"

#include "engine/notification_engine.h"
#include "frame/store_use.h"
#include "frame/transport_state.h"
#include "platform/ce/messages.h"
#include "store/store_ref.h"
#include "store/store_write_lock.h"

namespace tarnmail {
namespace {

constexpr ULONG kAdviseMask = fnevNewMail | fnevObjectCreated;
constexpr DWORD kRemovalRetryFloorMs = 10;
// Before a search, the device's synchronisation is waited for at most this long.
constexpr DWORD kSyncBusySleepMs = 2000;
constexpr int kSyncBusySleeps = 10;

DWORD RunAdviseLoop(NotificationEngine& engine) {
  IMAPISession* session = engine.Session.get();
  engine.AdviseConnection = 0;
  const HRESULT hr = session != nullptr ? session->Advise(0, nullptr, kAdviseMask, &engine,
                                                          &engine.AdviseConnection)
                                        : E_FAIL;
  InterlockedExchange(&engine.Status, hr);
  SetEvent(engine.StartupEvent);

  MSG message = {};
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    // 0 is WM_QUIT; -1, a queue that cannot be read, would only fail again.
    if (got == 0 || got == -1) break;
    if (engine.IsStopping()) break;
    {
      // The session calls OnNotify from inside this dispatch; intake defers the listeners'
      // question until StoreWriteMutex is released (see the lock order in notification_engine.h).
      StoreWriteLock storeWrite;
      // StoreWriteMutex may have been held by a long DeliveryCallback's writes, long enough for
      // a shutdown to have released the store meanwhile: a message taken before the stop is
      // not dispatched.
      if (engine.IsStopping()) break;
      MessageIntake::DeferOnThisThread(true);
      TranslateMessage(&message);
      DispatchMessageW(&message);
      MessageIntake::DeferOnThisThread(false);
    }
    engine.Intake.ScheduleDeferredSearch();
    engine.Intake.OfferDeferredRecord();
  }
  MessageIntake::DeferOnThisThread(false);
  engine.Intake.DropDeferredRecord();

  const ULONG connection = engine.AdviseConnection;
  engine.AdviseConnection = 0;
  if (session != nullptr) session->Unadvise(connection);
  SetEvent(engine.StartupEvent);
  return 0;
}

DWORD RunSearchLoop(NotificationEngine& engine) {
  // Without its event nothing could ever wake the timer, and a timer that cannot wait would
  // search without pause: the thread ends instead.
  if (engine.IsStopping() || !engine.Timer.HasEvent()) return 0;
  for (;;) {
    engine.Timer.WaitUntilDue([&engine] { return engine.IsStopping(); });
    for (int sleeps = 0;
         sleeps < kSyncBusySleeps && !engine.IsStopping() && engine.Sync.IsSyncBusy(); ++sleeps) {
      Sleep(kSyncBusySleepMs);
    }
    if (!engine.IsStopping()) engine.Intake.SearchFolders();
    if (engine.IsStopping()) return 0;
  }
}

DWORD RunDispatchLoop(NotificationEngine& engine) {
  RecordQueue& pendingQueue = engine.PendingQueue;
  RecordQueue& retryQueue = engine.RetryQueue;
  RecordDelivery& delivery = engine.Delivery;
  while (!engine.IsStopping()) {
    // Size and Closed are hints read without the queues' mutexes; Pop and Push lock.
    if (retryQueue.SizeHint() > 0 && !retryQueue.IsClosed()) delivery.DrainRetryQueue();
    const ULONG pending = pendingQueue.SizeHint();
    if (pending > 0 && !pendingQueue.IsClosed()) delivery.DrainPendingQueue(pending);
    if (delivery.Consumed.RemovalsPending() && !engine.IsStopping()) {
      delivery.RetryFailedRemovals();
    }
    // Messages that found no room wait for a search: it runs now that there is room again,
    // rather than when its 30000 ms are up.
    if (pendingQueue.SizeHint() == 0 && !engine.IsStopping() &&
        engine.Intake.TakeSearchWhenDrained()) {
      engine.ScheduleSearch(0);
    }
    if (pendingQueue.SizeHint() > 0 || engine.IsStopping()) continue;
    DWORD wait = retryQueue.SizeHint() == 0 ? INFINITE : engine.RetryWaitInterval();
    // A failed removal is tried again once every RetryWaitInterval, counted from its last
    // try; one that could not be tried just now waits a little, not for nothing.
    if (delivery.Consumed.RemovalsPending()) {
      const DWORD due = delivery.Consumed.NextRemovalDue(engine.RetryWaitInterval());
      wait = due < wait ? (due < kRemovalRetryFloorMs ? kRemovalRetryFloorMs : due) : wait;
    }
    WaitForSingleObject(pendingQueue.NotEmptyEvent, wait);
  }
  return 0;
}

// COM for the thread, the loop, then the thread's own reference (after it goes the thread
// touches nothing of the engine) and its use of the store.
DWORD RunWorker(void* parameter, DWORD (*loop)(NotificationEngine&)) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  DWORD result = 0;
  {
    const StoreRef<NotificationEngine> engine(static_cast<NotificationEngine*>(parameter));
    // A callback's removal on this thread works through this engine's session, also while a
    // shutdown closes the store.
    SetEngineThreadSession(engine->Session.get());
    result = loop(*engine.get());
    SetEngineThreadSession(nullptr);
  }
  // Last of all: it may end an owed teardown, which logs the session off.
  ReleaseStoreUse();
  CoUninitialize();
  return result;
}

}  // namespace

DWORD AdviseThread(void* parameter) {
  return RunWorker(parameter, RunAdviseLoop);
}

DWORD SearchThread(void* parameter) {
  return RunWorker(parameter, RunSearchLoop);
}

DWORD DispatchThread(void* parameter) {
  return RunWorker(parameter, RunDispatchLoop);
}

}  // namespace tarnmail
