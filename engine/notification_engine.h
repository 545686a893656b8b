// The one object that watches the store for incoming transport messages: the session's advise
// sink, two record queues and three worker threads (advise, search, dispatch).
//
// Lock order of the library, outermost first (each lock recursive for its owner):
//   RetryQueue's QueueMutex > RegistryMutex > TransportLock > SendMutex > StoreWriteMutex
//   > PendingQueue's QueueMutex > EngineMutex. The consumed messages' own lock is innermost
// as well: only the session's entry-id comparison runs inside it.
// The DispatchThread takes PendingQueue's QueueMutex inside the RetryQueue's one only to mark
// the record it works on (InFlight).
// RegistryMutex comes before StoreWriteMutex everywhere: a DeliveryCallback runs under
// RegistryMutex, and both the deletion after it and any export it calls (a send, a removal,
// even UninitializeTransport) take the locks after it. The AdviseThread never holds both: it
// dispatches each notification under StoreWriteMutex alone, and intake there only opens, tests
// and marks the message and copies it into a record (DeferredRecord); once the dispatch has
// returned and StoreWriteMutex is released, the thread takes RegistryMutex, asks the listeners
// and queues the record. So delivery never waits for a whole dispatch of the AdviseThread, nor
// the AdviseThread for a whole delivery while it holds the store, and a filter still runs
// only under RegistryMutex, as UnregisterListener relies on. A removal holds StoreWriteMutex
// from the message's open to its deletion (content/message_removal.cc), and a send from the
// message's creation to its last small write (send/transport_submission.cc), so a dispatch of
// the AdviseThread never lands between them but waits for them whole. The retry pass holds the
// RetryQueue's QueueMutex across one record's whole delivery, hence that mutex comes first. The one
// wait against this order is Stop closing the RetryQueue under TransportLock: it waits for that
// QueueMutex at most 30000 ms, so a callback that uninitialises the transport during a concurrent
// shutdown stalls the shutdown for a bounded time instead of deadlocking it.
#pragma once

#include "engine/delivery.h"
#include "engine/incoming_message.h"
#include "engine/intake.h"
#include "engine/record_queue.h"
#include "engine/search_timer.h"
#include "engine/sync_state.h"
#include "platform/ce/com.h"
#include "platform/ce/kernel.h"
#include "platform/mapi/mapi.h"
#include "store/store_ref.h"

namespace tarnmail {

inline constexpr ULONG kEngineQueueCapacity = 64;
inline constexpr DWORD kEngineWaitMs = 30000;  // start, stop and destruction waits

// Every reference keeps the engine's memory valid: the library holds one (StartEngine), each
// worker thread holds its own until it leaves the engine's code, and the session holds one
// while the advise lasts. Each worker thread also holds a use of the store (frame/store_use.h)
// until its loop has ended, so the store is never released under it. The last Release destroys it,
// on whatever thread that is; the destruction never waits for the thread it runs on.
//
// The engine owns the session's reference, the queues, the threads (engine/engine_threads.h)
// and the stop test; the search timer (Timer), intake (Intake), delivery (Delivery) and the
// synchronisation state (Sync) are its parts.
class NotificationEngine final : public IMAPIAdviseSink {
 public:
  explicit NotificationEngine(IMAPISession* session);
  NotificationEngine(const NotificationEngine&) = delete;
  NotificationEngine& operator=(const NotificationEngine&) = delete;

  // IUnknown identity only: IID_IUnknown gives the engine plus a reference, anything else
  // (also IMAPIAdviseSink's id) null and E_NOINTERFACE.
  HRESULT QueryInterface(const IID& iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  // The session's notification callback, on the AdviseThread with StoreWriteMutex held; always
  // 0. Handed to intake.
  ULONG OnNotify(ULONG count, NOTIFICATION* notifications) override;

  // Creates and resumes the three threads and waits up to 30000 ms for the advise. S_OK at
  // once when already running; E_FAIL for an engine that was stopped (it is not started
  // again); E_OUTOFMEMORY, before any thread, when a lock or event could not be made;
  // otherwise the advise's result, or a failure.
  HRESULT Start();
  // Idempotent: marks the engine stopped, closes both queues, wakes the search and ends the
  // advise (WM_QUIT, then up to 30000 ms for the unadvise). Does not wait for the other threads.
  void Stop();
  // Waits up to 30000 ms for each worker thread to end; on one of them, for none. True when
  // every thread the engine made has ended.
  bool WaitForThreads();
  // id is one of the three worker threads.
  bool IsWorkerThread(DWORD id) const;
  // Stopped, a queue closed, the store not ready or the process detaching. Takes no lock.
  bool IsStopping() const;
  // delay <= 0: search at once. Otherwise the shorter of the pending and the new delay wins;
  // an equal or longer one changes nothing and wakes nobody.
  void ScheduleSearch(LONG delay) { Timer.Schedule(delay); }
  // 10000 ms below operating-system major version 5, otherwise 2000 ms.
  DWORD RetryWaitInterval() const { return Sync.RetryWaitInterval(); }

  // Fields, in this order: the kernel objects are made in it (the queues' four, StartupEvent,
  // the timer's event, EngineMutex), and the destruction's last steps run backwards through it.
  volatile LONG RefCount;  // 0 after construction; changed only atomically
  ULONG AdviseConnection;  // 0 when there is none
  volatile LONG Stopped;   // 1 = not running or stopping
  // The library's session. A thread that outlives ShutdownTransport's bounded waits may still
  // call it, so the engine holds its own reference until its last one goes.
  StoreRef<IMAPISession> Session;
  IncomingMessage* PendingSlots[kEngineQueueCapacity];
  RecordQueue PendingQueue;
  IncomingMessage* RetrySlots[kEngineQueueCapacity];
  RecordQueue RetryQueue;
  HANDLE DispatchThreadHandle;
  HANDLE SearchThreadHandle;
  HANDLE AdviseThreadHandle;
  volatile DWORD AdviseThreadId;  // cleared by Stop
  volatile HRESULT Status;        // result of the advise; E_FAIL until then
  HANDLE StartupEvent;            // auto-reset: after the advise and after the unadvise
  SearchTimer Timer;
  // The operating-system version, EngineMutex and the state service.
  SyncState Sync;
  // Ids of the dispatch, search and advise threads, kept so that the destruction and
  // WaitForThreads never wait for the thread they run on.
  volatile DWORD WorkerThreadIds[3];
  MessageIntake Intake;
  RecordDelivery Delivery;

 private:
  // Not virtual: Release ends the object.
  ~NotificationEngine();

  // Creates one worker suspended, with its own reference, and resumes it.
  HRESULT StartWorker(LPTHREAD_START_ROUTINE body, int index, HANDLE* handle,
                      volatile DWORD* threadId);
  // Every lock and event of the engine and its queues was made.
  bool HasKernelObjects() const;
};

}  // namespace tarnmail
