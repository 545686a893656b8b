#include "frame/store_use.h"

#include "frame/allocation.h"
#include "frame/transport_state.h"
#include "store/lock_guard.h"

namespace tarnmail {

// The objects of a closed transport that a reopen needed the fields of while a use was still
// held; released by the last use, with the MAPIUninitialize calls they owe.
struct RetiredStore {
  RetiredStore* Next = nullptr;
  SPropValue* Cache[kSpecialFolderCount] = {};
  IMsgStore* Store = nullptr;
  IMAPISession* Session = nullptr;
  LONG Uninitializations = 0;
};

namespace {

thread_local IMAPISession* t_engineSession = nullptr;

bool IsClosing() {
  return !IsStoreReady() || IsProcessDetaching();
}

template <typename T>
T* TakePointer(T** field) {
  return static_cast<T*>(
      InterlockedExchangePointer(reinterpret_cast<void* volatile*>(field), nullptr));
}

// Empties TransportState's cache, store and session into record.
void TakeFields(RetiredStore* record) {
  for (int slot = 0; slot < kSpecialFolderCount; ++slot) {
    record->Cache[slot] = static_cast<SPropValue*>(InterlockedExchangePointer(
        reinterpret_cast<void* volatile*>(&g_Transport.SpecialFolderCache[slot]), nullptr));
  }
  record->Store = TakePointer(&g_Transport.Store);
  record->Session = TakePointer(&g_Transport.Session);
}

// The fixed order: the cached ids, the store, the session's logoff, then MAPI.
void ReleaseRecord(const RetiredStore& record) {
  for (SPropValue* value : record.Cache) {
    if (value != nullptr) MAPIFreeBuffer(value);
  }
  if (record.Store != nullptr) record.Store->Release();
  if (record.Session != nullptr) {
    record.Session->Logoff(0, 0, 0);
    record.Session->Release();
  }
  for (LONG i = 0; i < record.Uninitializations; ++i) MAPIUninitialize();
}

// The MAPIUninitialize calls owed for the objects still in TransportState's fields.
LONG OwedInPlace() {
  LONG owed = InterlockedRead(&g_Transport.TeardownsOwed);
  for (const RetiredStore* r = g_Transport.RetiredStores; r != nullptr; r = r->Next) {
    owed -= r->Uninitializations;
  }
  return owed;
}

// Runs every owed teardown once no use is left: older transports first, then the one whose
// objects are still in the fields.
void FinishOwedTeardowns() {
  RetiredStore inPlace;
  RetiredStore* retired = nullptr;
  {
    LockGuard guard(&g_Transport.TransportLock);
    // A use that began meanwhile ends them when it ends.
    if (InterlockedRead(&g_Transport.StoreUses) != 0) return;
    inPlace.Uninitializations = OwedInPlace();
    if (inPlace.Uninitializations > 0) TakeFields(&inPlace);
    retired = g_Transport.RetiredStores;
    g_Transport.RetiredStores = nullptr;
    InterlockedExchange(&g_Transport.TeardownsOwed, 0);
  }
  // The list is newest first; the oldest goes first.
  RetiredStore* oldestFirst = nullptr;
  while (retired != nullptr) {
    RetiredStore* next = retired->Next;
    retired->Next = oldestFirst;
    oldestFirst = retired;
    retired = next;
  }
  while (oldestFirst != nullptr) {
    RetiredStore* next = oldestFirst->Next;
    ReleaseRecord(*oldestFirst);
    DeleteObject(oldestFirst);
    oldestFirst = next;
  }
  ReleaseRecord(inPlace);
}

}  // namespace

StoreUse::StoreUse() : held_(false) {
  // Counted before the test, so a shutdown that closes the store after the test sees the use.
  InterlockedIncrement(&g_Transport.StoreUses);
  if (!IsClosing()) {
    held_ = true;
  } else {
    ReleaseStoreUse();
  }
}

StoreUse::~StoreUse() {
  if (held_) ReleaseStoreUse();
}

void AddStoreUse() {
  InterlockedIncrement(&g_Transport.StoreUses);
}

void ReleaseStoreUse() {
  if (InterlockedDecrement(&g_Transport.StoreUses) != 0) return;
  // The waiting shutdown goes first: it may hold TransportLock, which the teardown takes.
  HANDLE idle = g_Transport.StoreIdleEvent;
  if (idle != nullptr && IsClosing()) SetEvent(idle);
  if (InterlockedRead(&g_Transport.TeardownsOwed) != 0) FinishOwedTeardowns();
}

bool WaitForStoreUses(DWORD ms) {
  HANDLE idle = g_Transport.StoreIdleEvent;
  const DWORD start = GetTickCount();
  for (;;) {
    // Reset before the test: the last use sets it after its count reached 0.
    if (idle != nullptr) ResetEvent(idle);
    if (InterlockedRead(&g_Transport.StoreUses) == 0) return true;
    const DWORD spent = GetTickCount() - start;
    if (idle == nullptr || spent >= ms) return false;
    if (WaitForSingleObject(idle, ms - spent) != WAIT_OBJECT_0) {
      return InterlockedRead(&g_Transport.StoreUses) == 0;
    }
  }
}

void ReleaseStoreWhenUnused() {
  LockGuard guard(&g_Transport.TransportLock);
  // Owed first, then the test: the last use tests the debt after its count reached 0.
  InterlockedIncrement(&g_Transport.TeardownsOwed);
  if (InterlockedRead(&g_Transport.StoreUses) == 0) FinishOwedTeardowns();
}

void RetireStoreInUse() {
  LockGuard guard(&g_Transport.TransportLock);
  const LONG owed = OwedInPlace();
  if (owed <= 0) return;
  RetiredStore* record = NewObject<RetiredStore>();
  if (record == nullptr) {
    // Without a record the objects stay alive for good rather than freed under a user.
    RetiredStore dropped;
    TakeFields(&dropped);
    InterlockedExchange(&g_Transport.TeardownsOwed, g_Transport.TeardownsOwed - owed);
    return;
  }
  TakeFields(record);
  record->Uninitializations = owed;
  record->Next = g_Transport.RetiredStores;
  g_Transport.RetiredStores = record;
}

void SetEngineThreadSession(IMAPISession* session) {
  t_engineSession = session;
}

IMAPISession* EngineThreadSession() {
  return t_engineSession;
}

}  // namespace tarnmail
