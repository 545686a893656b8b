#include "engine/sync_state.h"

#include "engine/notification_engine.h"
#include "frame/transport_state.h"
#include "platform/ce/loader.h"
#include "platform/ce/registry.h"
#include "platform/ce/runtime.h"
#include "store/lock_guard.h"
#include "store/store_ref.h"

namespace tarnmail {
namespace {

bool RegistrySaysBusy() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSyncStateKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  DWORD value = 0;
  DWORD type = REG_NONE;
  DWORD size = sizeof(value);
  const LONG read = RegQueryValueExW(key, kSyncStateValue, nullptr, &type,
                                     reinterpret_cast<BYTE*>(&value), &size);
  RegCloseKey(key);
  return read == ERROR_SUCCESS && type == REG_DWORD && value == 1;
}

}  // namespace

bool NotificationEngine::IsSyncBusy() {
  if (SyncStateId == 0) return RegistrySaysBusy();

  LockGuard guard(EngineMutex, LockGuard::kMutex);
  // One attempt per engine: a missing library or export is not looked for again.
  if (StateQuery == nullptr && !StateQueryTried && IsEngineStarted()) {
    StateQueryTried = true;
    LoadStateQuery();
  }
  if (StateQuery == nullptr) return false;

  CEPROPVAL* record = nullptr;
  const ULONG id = SyncStateId;
  const HRESULT hr = StateQuery->QueryStates(1, &id, &record);
  const bool busy = SUCCEEDED(hr) && record != nullptr && record->wFlags != CEDB_PROPNOTFOUND &&
                    record->val.iVal == 1;
  if (record != nullptr) LocalFree(record);
  return busy;
}

HRESULT NotificationEngine::LoadStateQuery() {
  // Loaded at most once per engine; a failed attempt is not repeated.
  if (StateLibrary != nullptr) return E_FAIL;
  StateLibrary = LoadLibraryW(kStateServiceName);
  if (StateLibrary == nullptr) return E_FAIL;
  FARPROC exported = GetProcAddressOrdinal(StateLibrary, kStateServiceOrdinal);
  if (exported == nullptr) return E_FAIL;
  void* query = nullptr;
  const HRESULT hr = reinterpret_cast<StateQueryFactory>(exported)(&query);
  if (query == nullptr) return FAILED(hr) ? hr : E_FAIL;
  StoreRef<IStateQuery> stateQuery(static_cast<IStateQuery*>(query));
  // An interface handed out with a failure is not trusted; its reference goes back at once.
  if (FAILED(hr)) return hr;
  // One reference, which the engine's destruction releases.
  StateQuery = stateQuery.Detach();
  return hr;
}

}  // namespace tarnmail
