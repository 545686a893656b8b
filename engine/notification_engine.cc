#include "engine/notification_engine.h"

#include "engine/engine_threads.h"
#include "frame/allocation.h"
#include "frame/store_use.h"
#include "frame/transport_state.h"
#include "platform/ce/messages.h"
#include "platform/ce/runtime.h"

namespace tarnmail {
namespace {

enum WorkerIndex : int { kDispatchWorker = 0, kSearchWorker = 1, kAdviseWorker = 2 };

// The engine's own reference on the session it is given.
IMAPISession* WithReference(IMAPISession* session) {
  if (session != nullptr) session->AddRef();
  return session;
}

DWORD ReadThreadWord(const volatile DWORD* word) {
  return static_cast<DWORD>(InterlockedRead(reinterpret_cast<const volatile LONG*>(word)));
}

DWORD ExchangeThreadWord(volatile DWORD* word, DWORD value) {
  return static_cast<DWORD>(
      InterlockedExchange(reinterpret_cast<volatile LONG*>(word), static_cast<LONG>(value)));
}

// The failure of a thread call as an HRESULT; a call that failed without saying why still fails.
HRESULT LastErrorResult() {
  const HRESULT hr = HRESULT_FROM_WIN32(GetLastError());
  return FAILED(hr) ? hr : E_FAIL;
}

}  // namespace

NotificationEngine::NotificationEngine(IMAPISession* session)
    : RefCount(0),
      AdviseConnection(0),
      Stopped(1),
      Session(WithReference(session)),
      PendingSlots{},
      PendingQueue(PendingSlots, kEngineQueueCapacity),
      RetrySlots{},
      RetryQueue(RetrySlots, kEngineQueueCapacity),
      DispatchThreadHandle(nullptr),
      SearchThreadHandle(nullptr),
      AdviseThreadHandle(nullptr),
      AdviseThreadId(0),
      Status(E_FAIL),
      StartupEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      WorkerThreadIds{},
      Intake(*this),
      Delivery(*this) {}

NotificationEngine::~NotificationEngine() {
  Stop();
  // Every worker has released its reference by now, so these waits end as the threads return;
  // the thread running this destruction (a worker's last Release) is not waited for.
  WaitForThreads();
  for (HANDLE* handle : {&DispatchThreadHandle, &SearchThreadHandle, &AdviseThreadHandle}) {
    if (*handle != nullptr) CloseHandle(*handle);
    *handle = nullptr;
  }
  if (StartupEvent != nullptr) CloseHandle(StartupEvent);
  StartupEvent = nullptr;
  // Records the closed queues still held: nobody pushes or pops any more, and a slot that
  // is not null holds a record (Pop clears the slots it empties).
  for (IncomingMessage** slots : {RetrySlots, PendingSlots}) {
    for (ULONG i = 0; i < kEngineQueueCapacity; ++i) {
      FreeIncomingMessage(slots[i]);
      slots[i] = nullptr;
    }
  }
  // The members then go backwards: delivery's consumed messages, the synchronisation state
  // (its interface, its library, EngineMutex), the timer's event, RetryQueue, PendingQueue,
  // and last the session's reference.
}

HRESULT NotificationEngine::QueryInterface(const IID& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (!IsEqualIID(iid, IID_IUnknown)) {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  *object = static_cast<IUnknown*>(this);
  AddRef();
  return S_OK;
}

ULONG NotificationEngine::AddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&RefCount));
}

ULONG NotificationEngine::Release() {
  const LONG count = InterlockedDecrement(&RefCount);
  if (count == 0) {
    this->~NotificationEngine();
    RuntimeFree(this);
  }
  return static_cast<ULONG>(count);
}

ULONG NotificationEngine::OnNotify(ULONG count, NOTIFICATION* notifications) {
  return Intake.OnNotify(count, notifications);
}

HRESULT NotificationEngine::StartWorker(LPTHREAD_START_ROUTINE body, int index, HANDLE* handle,
                                        volatile DWORD* threadId) {
  // The thread's own, released by the thread as it leaves the engine's code; given back here,
  // after the store's use, when the thread cannot run.
  AddRef();
  StoreRef<NotificationEngine> threadReference(this);
  // And its use of the store: the store, the cached ids and the session's logoff wait for it
  // (ended by the thread after its loop).
  AddStoreUse();
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, body, this, CREATE_SUSPENDED, &id);
  if (thread == nullptr) {
    const HRESULT hr = LastErrorResult();
    ReleaseStoreUse();
    return hr;
  }
  *handle = thread;
  ExchangeThreadWord(&WorkerThreadIds[index], id);
  // Known before the thread runs, so Stop finds the advise thread whenever it gets there.
  if (threadId != nullptr) ExchangeThreadWord(threadId, id);
  if (ResumeThread(thread) == 0xFFFFFFFFu) {
    // The thread never ran and nothing will resume it: its reference is given back for it,
    // and nobody waits for a thread that cannot end.
    const HRESULT hr = LastErrorResult();
    if (threadId != nullptr) ExchangeThreadWord(threadId, 0);
    *handle = nullptr;
    CloseHandle(thread);
    ReleaseStoreUse();
    return hr;
  }
  threadReference.Detach();  // the running thread's now
  return S_OK;
}

bool NotificationEngine::HasKernelObjects() const {
  for (const RecordQueue* queue : {&PendingQueue, &RetryQueue}) {
    if (queue->QueueMutex == nullptr || queue->NotEmptyEvent == nullptr) return false;
  }
  return StartupEvent != nullptr && Timer.HasEvent() && Sync.HasEngineMutex();
}

HRESULT NotificationEngine::Start() {
  if (InterlockedRead(&Stopped) == 0) return S_OK;
  // A stopped engine keeps its queues closed and would only start threads that leave at once.
  if (PendingQueue.IsClosed() || RetryQueue.IsClosed()) return E_FAIL;
  // The construction could not make every lock and event. Without them the queues would be
  // shared unguarded and the threads would spin instead of wait: the engine does not run.
  if (!HasKernelObjects()) return E_OUTOFMEMORY;
  InterlockedExchange(&Stopped, 0);

  HRESULT hr = StartWorker(DispatchThread, kDispatchWorker, &DispatchThreadHandle, nullptr);
  if (SUCCEEDED(hr)) hr = StartWorker(SearchThread, kSearchWorker, &SearchThreadHandle, nullptr);
  if (SUCCEEDED(hr)) {
    hr = StartWorker(AdviseThread, kAdviseWorker, &AdviseThreadHandle, &AdviseThreadId);
  }
  if (FAILED(hr)) {
    // The threads already made leave their loops; the caller's Stop and Release finish them.
    InterlockedExchange(&Stopped, 1);
    return hr;
  }
  if (WaitForSingleObject(StartupEvent, kEngineWaitMs) != WAIT_OBJECT_0) {
    InterlockedExchange(&Status, E_FAIL);
    InterlockedExchange(&Stopped, 1);
    return E_FAIL;
  }
  return InterlockedRead(&Status);
}

void NotificationEngine::Stop() {
  InterlockedExchange(&Stopped, 1);
  PendingQueue.Close();
  RetryQueue.Close();
  Timer.Wake();
  const DWORD adviseId = ExchangeThreadWord(&AdviseThreadId, 0);
  if (adviseId == 0) return;
  PostThreadMessageW(adviseId, WM_QUIT, 0, 0);
  // On one of the engine's own threads (a callback stopping the transport) the unadvise
  // follows once the callback returns: the advise thread may itself be that thread, or wait
  // for RegistryMutex or StoreWriteMutex, which the callback's thread holds. StartupEvent stays
  // open until the destruction, so a late signal never reaches a closed handle.
  if (StartupEvent != nullptr && !IsWorkerThread(GetCurrentThreadId())) {
    WaitForSingleObject(StartupEvent, kEngineWaitMs);
  }
}

bool NotificationEngine::IsWorkerThread(DWORD id) const {
  for (const volatile DWORD& worker : WorkerThreadIds) {
    if (id != 0 && ReadThreadWord(&worker) == id) return true;
  }
  return false;
}

bool NotificationEngine::WaitForThreads() {
  // From inside a callback, the other threads may wait for a lock the callback's thread holds
  // (RegistryMutex, StoreWriteMutex, the RetryQueue's mutex): they run once it has returned, and
  // the engine's references and their uses of the store keep what they touch alive meanwhile.
  if (IsWorkerThread(GetCurrentThreadId())) return false;
  bool ended = true;
  const HANDLE handles[] = {DispatchThreadHandle, SearchThreadHandle, AdviseThreadHandle};
  for (HANDLE handle : handles) {
    if (handle != nullptr && WaitForSingleObject(handle, kEngineWaitMs) != WAIT_OBJECT_0) {
      ended = false;
    }
  }
  return ended;
}

bool NotificationEngine::IsStopping() const {
  return InterlockedRead(&Stopped) != 0 || PendingQueue.IsClosed() || RetryQueue.IsClosed() ||
         !IsStoreReady() || IsProcessDetaching();
}

}  // namespace tarnmail
