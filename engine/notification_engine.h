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
// only under RegistryMutex, as UnregisterListener relies on. The retry pass holds the RetryQueue's
// QueueMutex across one record's whole delivery, hence that mutex comes first. The one wait against
// this order is Stop closing the RetryQueue under TransportLock: it waits for that QueueMutex at
// most 30000 ms, so a callback that uninitialises the transport during a concurrent shutdown stalls
// the shutdown for a bounded time instead of deadlocking it.
#pragma once

#include "engine/consumed_messages.h"
#include "engine/engine_start.h"
#include "engine/incoming_message.h"
#include "engine/record_queue.h"
#include "platform/ce/com.h"
#include "platform/ce/kernel.h"
#include "platform/ce/loader.h"
#include "platform/ce/state_query.h"
#include "platform/ce/sync_signals.h"
#include "platform/mapi/mapi.h"

namespace tarnmail {

inline constexpr ULONG kEngineQueueCapacity = 64;
inline constexpr DWORD kEngineWaitMs = 30000;        // start, stop and destruction waits
inline constexpr LONG kLongestSearchWaitMs = 30000;  // one piece of a longer search delay
inline constexpr DWORD kSyncBusySleepMs = 2000;
inline constexpr int kSyncBusySleeps = 10;

// Every reference keeps the engine's memory valid: the library holds one (StartEngine), each
// worker thread holds its own until it leaves the engine's code, and the session holds one
// while the advise lasts. Each worker thread also holds a use of the store (frame/store_use.h)
// until its loop has ended, so the store is never released under it. The last Release destroys it,
// on whatever thread that is; the destruction never waits for the thread it runs on.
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
  // 0 (intake.cc).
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
  void ScheduleSearch(LONG delay);
  // 10000 ms below operating-system major version 5, otherwise 2000 ms.
  DWORD RetryWaitInterval() const;

  // Thread bodies: COM for the thread, the loop, the thread's own Release, the end of COM. The
  // parameter is the engine, with the reference Start took for the thread.
  static DWORD AdviseThread(void* parameter);
  static DWORD SearchThread(void* parameter);
  static DWORD DispatchThread(void* parameter);

  // --- Intake (intake.cc) ---
  void QualifyMessage(ULONG entryIdSize, const BYTE* entryId, ULONG parentIdSize,
                      const BYTE* parentId, BOOL checkOutgoing);
  void QueueIncoming(ULONG entryIdSize, const BYTE* entryId, ULONG parentIdSize,
                     const BYTE* parentId, const WCHAR* sender, const WCHAR* subject,
                     const WCHAR* messageClass);
  HRESULT SearchFolders();
  HRESULT ScanFolder(IMAPIFolder* folder);
  // The AdviseThread's second step, after the dispatch: the listeners are asked about the
  // record intake deferred, under RegistryMutex and without StoreWriteMutex, and it is queued.
  void OfferDeferredRecord();
  // Queues a record a listener claimed (the record owns its key), unless its message is queued
  // or in flight already.
  void PushClaimedRecord(IncomingMessage* record);
  // A claimed message found no place: a search in 30000 ms, and one as soon as the queue has
  // drained when it was full.
  void SearchForUnqueued(bool full);

  // With PendingQueue's QueueMutex held: a record of the same entry is queued or in flight.
  bool IsQueuedOrInFlight(const IncomingMessage* record);

  // --- Delivery (delivery.cc) ---
  // Sets or clears InFlight under PendingQueue's QueueMutex.
  void MarkInFlight(IncomingMessage* record);
  void ClearInFlight();
  void DrainPendingQueue(ULONG count);
  void DrainRetryQueue();
  // TRUE: the caller frees the record; FALSE: RetryQueue owns it now.
  bool ProcessRecord(IncomingMessage* record, LONG answer, bool fromRetry);
  // TRUE when the listener took the message (answered 0, 1 or 2).
  bool DeliverRecord(IMessage* message, IncomingMessage* record);
  HRESULT RequestFullDownload(IMessage* message);
  HRESULT RequestMessageDownload(IMessage* message, ULONG* status);
  HRESULT RequestAttachmentDownload(IMessage* message, ULONG messageStatus);
  // One try of each failed removal that is due; on the DispatchThread.
  void RetryFailedRemovals();
  // DeleteMessageFromStore removed the message on the calling thread.
  void NoteRemovedByApplication(const BYTE* entryId, ULONG entryIdSize, bool hard);

  // --- Synchronisation state (sync_state.cc) ---
  bool IsSyncBusy();
  // With EngineMutex held.
  HRESULT LoadStateQuery();

  // Fields, in this order.
  volatile LONG RefCount;  // 0 after construction; changed only atomically
  ULONG AdviseConnection;  // 0 when there is none
  volatile LONG Stopped;   // 1 = not running or stopping
  IMAPISession* Session;   // the library's session; the engine holds its own reference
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
  HANDLE SearchEvent;             // manual-reset: wakes the SearchThread
  volatile LONG SearchDelay;      // ms to the next search; -1 none; 0 due
  volatile LONG SearchNow;        // 1 = search at once
  ULONG RetryPassCount;           // retry passes skipped while the device synchronises
  ULONG OsMajorVersion;           // 5 when the version cannot be read
  ULONG SyncStateId;              // state id IsSyncBusy asks for; 0 = the registry road
  IStateQuery* StateQuery;        // one reference, from LoadStateQuery
  HMODULE StateLibrary;           // "ossvcs.dll" once loaded
  bool StateQueryTried = false;   // LoadStateQuery ran (at most once per engine)
  HANDLE EngineMutex;             // guards StateQuery and StateLibrary; innermost
  // Ids of the dispatch, search and advise threads, kept so that the destruction and
  // WaitForThreads never wait for the thread they run on.
  volatile DWORD WorkerThreadIds[3];
  // Messages consumed while the engine lives, never handed over again; their failed removals
  // are tried again on the DispatchThread at the retry pass's rhythm (delivery.cc).
  ConsumedMessages Consumed;
  // The record whose DeliveryCallback runs on the DispatchThread, or null; read on that thread
  // only, so that a removal the callback asks for learns the message's subject hash.
  const IncomingMessage* DeliveringRecord = nullptr;
  // The record the DispatchThread is working on, so that intake does not queue its message
  // again meanwhile. Guarded by PendingQueue's QueueMutex; cleared before the record is freed.
  IncomingMessage* InFlight = nullptr;
  // 1 once a qualifying message found PendingQueue full: besides the search in 30000 ms, the
  // DispatchThread asks for one as soon as it has emptied the queue.
  volatile LONG SearchWhenDrained = 0;
  // True on the AdviseThread while it dispatches a notification (a search on the SearchThread
  // meanwhile asks the listeners itself): intake then defers the listeners' question, and
  // DeferredRecord holds the one record a dispatch may qualify (only the first notification of
  // a batch is examined), touched by the AdviseThread only.
  static thread_local bool DeferIntake;
  IncomingMessage* DeferredRecord = nullptr;

 private:
  // Not virtual: Release ends the object.
  ~NotificationEngine();

  DWORD RunAdviseLoop();
  DWORD RunSearchLoop();
  DWORD RunDispatchLoop();
  // Creates one worker suspended, with its own reference, and resumes it.
  HRESULT StartWorker(LPTHREAD_START_ROUTINE body, int index, HANDLE* handle,
                      volatile DWORD* threadId);
  // Every lock and event of the engine and its queues was made.
  bool HasKernelObjects() const;
};

// intake.cc: marks a qualified message read and taken; the write's result.
HRESULT MarkMessageTaken(IMessage* message);

// The engine's own form of StopAndReleaseEngine (frame/engine_release.h), for an engine whose
// library reference the caller holds (a failed start).
bool StopAndReleaseEngine(NotificationEngine* engine);

}  // namespace tarnmail
