/*
 * Tells whether the device is synchronising, by a route the constructor fixes once: a nonzero
 * syncStateId_ selects a query through a library loaded on demand, zero a registry read made
 * afresh on each call. The registry route takes no lock. The query route holds EngineMutex from
 * the load to the end of the query, and the destructor takes the same mutex to let go of the
 * interface and its library.
 */
#include "engine/sync_state.h"

#include <utility>

#include "frame/transport_state.h"
#include "platform/ce/registry.h"
#include "platform/ce/runtime.h"
#include "store/lock_guard.h"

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
  // The type is tested too, since a four-byte value of another type would also fit; a DWORD of 2
  // counts as not busy.
  return read == ERROR_SUCCESS && type == REG_DWORD && value == 1;
}

}  // namespace

SyncState::SyncState() : EngineMutex(CreateMutexW(nullptr, FALSE, nullptr)) {
  // On major version 4 a state id says the device synchronises (4.20 has its own), otherwise
  // the registry.
  OSVERSIONINFOW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  if (!GetVersionExW(&info)) return;
  osMajorVersion_ = info.dwMajorVersion;
  if (info.dwMajorVersion == 4) {
    syncStateId_ = info.dwMinorVersion == 20 ? kSyncStateId420 : kSyncStateId4x;
  }
}

SyncState::~SyncState() {
  LockGuard guard(EngineMutex.get(), LockGuard::kMutex);
  // Releasing the interface runs code inside the library, so the library must still be loaded
  // here.
  StateQuery.Reset();
  StateLibrary.Reset();
}

DWORD SyncState::RetryWaitInterval() const {
  return osMajorVersion_ < 5 ? 10000 : 2000;
}

bool SyncState::IsSyncBusy() {
  if (syncStateId_ == 0) return RegistrySaysBusy();

  LockGuard guard(EngineMutex.get(), LockGuard::kMutex);
  // One attempt per engine: a missing library or export is not looked for again.
  if (!StateQuery && !StateQueryTried && IsEngineStarted()) {
    // Set before the load so that a failure counts as the attempt; calls made before the engine
    // starts leave it false.
    StateQueryTried = true;
    LoadStateQuery();
  }
  if (!StateQuery) return false;

  CEPROPVAL* record = nullptr;
  const ULONG id = syncStateId_;
  const HRESULT hr = StateQuery->QueryStates(1, &id, &record);
  // The query can succeed while the record marks its value as not found, so the flag is tested
  // before iVal is read.
  const bool busy = SUCCEEDED(hr) && record != nullptr && record->wFlags != CEDB_PROPNOTFOUND &&
                    record->val.iVal == 1;
  if (record != nullptr) LocalFree(record);
  return busy;
}

HRESULT SyncState::LoadStateQuery() {
  if (StateLibrary.get() != nullptr) return E_FAIL;
  StateLibrary.Reset(LoadLibraryW(kStateServiceName));
  if (StateLibrary.get() == nullptr) return E_FAIL;
  FARPROC exported = GetProcAddressOrdinal(StateLibrary.get(), kStateServiceOrdinal);
  if (exported == nullptr) return E_FAIL;
  void* query = nullptr;
  const HRESULT hr = reinterpret_cast<StateQueryFactory>(exported)(&query);
  // A success code without an object becomes E_FAIL, so S_OK with a null query is never returned
  // as success.
  if (query == nullptr) return FAILED(hr) ? hr : E_FAIL;
  StoreRef<IStateQuery> stateQuery(static_cast<IStateQuery*>(query));
  // An interface handed out with a failure is not trusted; its reference goes back at once.
  if (FAILED(hr)) return hr;
  StateQuery = std::move(stateQuery);
  return hr;
}

}  // namespace tarnmail
