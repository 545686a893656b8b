// The engine's three worker threads: the advise and its message loop, the search timer, and
// the dispatch passes over both queues.
#include "engine/notification_engine.h"
#include "frame/store_use.h"
#include "frame/transport_state.h"
#include "listeners/listener_registry.h"
#include "platform/ce/messages.h"
#include "store/lock_guard.h"

namespace tarnmail {
namespace {

constexpr ULONG kAdviseMask = fnevNewMail | fnevObjectCreated;
constexpr DWORD kRemovalRetryFloorMs = 10;

// COM for the thread, the loop, then the thread's own reference (after that Release the
// thread touches nothing of the engine) and its use of the store.
DWORD RunWorker(NotificationEngine* engine, DWORD (NotificationEngine::*loop)()) {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  // A callback's removal on this thread works through this engine's session, also while a
  // shutdown closes the store.
  SetEngineThreadSession(engine->Session);
  const DWORD result = (engine->*loop)();
  SetEngineThreadSession(nullptr);
  engine->Release();
  // Last of all: it may end an owed teardown, which logs the session off.
  ReleaseStoreUse();
  CoUninitialize();
  return result;
}

}  // namespace

DWORD NotificationEngine::AdviseThread(void* parameter) {
  return RunWorker(static_cast<NotificationEngine*>(parameter), &NotificationEngine::RunAdviseLoop);
}

DWORD NotificationEngine::SearchThread(void* parameter) {
  return RunWorker(static_cast<NotificationEngine*>(parameter), &NotificationEngine::RunSearchLoop);
}

DWORD NotificationEngine::DispatchThread(void* parameter) {
  return RunWorker(static_cast<NotificationEngine*>(parameter),
                   &NotificationEngine::RunDispatchLoop);
}

DWORD NotificationEngine::RunAdviseLoop() {
  AdviseConnection = 0;
  const HRESULT hr = Session != nullptr
                         ? Session->Advise(0, nullptr, kAdviseMask, this, &AdviseConnection)
                         : E_FAIL;
  InterlockedExchange(&Status, hr);
  SetEvent(StartupEvent);

  MSG message = {};
  for (;;) {
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    // 0 is WM_QUIT; -1, a queue that cannot be read, would only fail again.
    if (got == 0 || got == -1) break;
    if (IsStopping()) break;
    {
      // The session calls OnNotify from inside this dispatch; intake defers the listeners'
      // question until StoreWriteMutex is released (see the lock order in the header).
      LockGuard storeWrite(g_Transport.StoreWriteMutex, LockGuard::kMutex);
      // StoreWriteMutex may have been held by a long DeliveryCallback's writes, long enough for
      // a shutdown to have released the store meanwhile: a message taken before the stop is
      // not dispatched.
      if (IsStopping()) break;
      DeferIntake = true;
      TranslateMessage(&message);
      DispatchMessageW(&message);
      DeferIntake = false;
    }
    OfferDeferredRecord();
  }
  DeferIntake = false;
  if (DeferredRecord != nullptr) {
    FreeIncomingMessage(DeferredRecord);
    DeferredRecord = nullptr;
  }

  const ULONG connection = AdviseConnection;
  AdviseConnection = 0;
  if (Session != nullptr) Session->Unadvise(connection);
  SetEvent(StartupEvent);
  return 0;
}

DWORD NotificationEngine::RunSearchLoop() {
  // Without its event nothing could ever wake the timer, and a timer that cannot wait would
  // search without pause: the thread ends instead.
  if (IsStopping() || SearchEvent == nullptr) return 0;
  for (;;) {
    for (;;) {
      // The reset comes before the reads, so a request made in between is not lost.
      ResetEvent(SearchEvent);
      const LONG delay = InterlockedRead(&SearchDelay);
      const LONG wait = (delay < 0 || delay >= kLongestSearchWaitMs) ? kLongestSearchWaitMs : delay;
      if (InterlockedRead(&SearchNow) == 1) break;
      if (!IsStopping()) {
        if (delay > 0) {
          const DWORD began = GetTickCount();
          const DWORD result = WaitForSingleObject(SearchEvent, static_cast<DWORD>(wait));
          // A search wanted now spends the piece in full. Any other early wake counts only
          // the time it waited: the request that was read above may have set the event after
          // the reset, and must not have its piece taken off unwaited.
          LONG spent = wait;
          if (result != WAIT_TIMEOUT && InterlockedRead(&SearchNow) != 1) {
            const DWORD elapsed = GetTickCount() - began;
            if (elapsed < static_cast<DWORD>(wait)) spent = static_cast<LONG>(elapsed);
          }
          // A shorter delay scheduled meanwhile is left alone; the next round waits for it.
          InterlockedCompareExchange(&SearchDelay, delay - spent, delay);
        } else {
          WaitForSingleObject(SearchEvent, INFINITE);
        }
      }
      // A wake that nobody asked for (a failed wait) searches nothing: a search is due only
      // when requested now, when the delay has run out, or to end the thread.
      if (InterlockedRead(&SearchNow) == 1 || InterlockedRead(&SearchDelay) == 0 || IsStopping()) {
        break;
      }
    }
    InterlockedExchange(&SearchNow, 0);
    InterlockedCompareExchange(&SearchDelay, -1, 0);  // a delay still pending keeps running

    for (int sleeps = 0; sleeps < kSyncBusySleeps && !IsStopping() && IsSyncBusy(); ++sleeps) {
      Sleep(kSyncBusySleepMs);
    }
    if (!IsStopping()) SearchFolders();
    if (IsStopping()) return 0;
  }
}

DWORD NotificationEngine::RunDispatchLoop() {
  while (!IsStopping()) {
    // Size and Closed are hints read without the queues' mutexes; Pop and Push lock.
    if (RetryQueue.SizeHint() > 0 && !RetryQueue.IsClosed()) DrainRetryQueue();
    const ULONG pending = PendingQueue.SizeHint();
    if (pending > 0 && !PendingQueue.IsClosed()) DrainPendingQueue(pending);
    if (Consumed.RemovalsPending() && !IsStopping()) RetryFailedRemovals();
    // Messages that found no room wait for a search: it runs now that there is room again,
    // rather than when its 30000 ms are up.
    if (PendingQueue.SizeHint() == 0 && !IsStopping() &&
        InterlockedCompareExchange(&SearchWhenDrained, 0, 1) == 1) {
      ScheduleSearch(0);
    }
    if (PendingQueue.SizeHint() > 0 || IsStopping()) continue;
    DWORD wait = RetryQueue.SizeHint() == 0 ? INFINITE : RetryWaitInterval();
    // A failed removal is tried again once every RetryWaitInterval, counted from its last
    // try; one that could not be tried just now waits a little, not for nothing.
    if (Consumed.RemovalsPending()) {
      const DWORD due = Consumed.NextRemovalDue(RetryWaitInterval());
      wait = due < wait ? (due < kRemovalRetryFloorMs ? kRemovalRetryFloorMs : due) : wait;
    }
    WaitForSingleObject(PendingQueue.NotEmptyEvent, wait);
  }
  return 0;
}

}  // namespace tarnmail
