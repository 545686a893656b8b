/*
 * Tells callers whether a synchronisation pass runs, through a reference-counted query object
 * handed out by an export. SetSynchronizingState stores the answer in a process-wide atomic, and
 * QueryStates reads it at the moment of the call. RegisterStateService has to run before the
 * loader knows the export under its ordinal. The counters follow live objects and answered queries
 * across threads.
 */
#include "platform/device/state_service.h"

#include <atomic>

#include "platform/ce/loader_admin.h"
#include "platform/ce/runtime.h"

namespace device {
namespace {

// Process-wide: an interface the library still holds may outlive the device that made it.
std::atomic<bool> synchronizing{false};
std::atomic<long> liveQueries{0};
std::atomic<std::uint64_t> queriesAnswered{0};

class StateQuery final : public IStateQuery {
 public:
  StateQuery() { ++liveQueries; }

  // The one identifier accepted is IID_IUnknown; any other gives E_NOINTERFACE with *object
  // already null.
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown)) return E_NOINTERFACE;
    AddRef();
    *object = static_cast<IUnknown*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return ++references_; }
  ULONG Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT RegisterNotification() override { return E_FAIL; }
  HRESULT UnregisterNotification() override { return E_FAIL; }
  HRESULT CloseNotifications() override { return E_FAIL; }

  // Unknown ids don't fail the call: their record carries CEDB_PROPNOTFOUND and the result is
  // still S_OK. The records lie in one LocalAlloc block to which no pointer is kept here, so
  // freeing it falls to the caller.
  HRESULT QueryStates(ULONG count, const ULONG* ids, CEPROPVAL** records) override {
    if (records == nullptr) return E_POINTER;
    *records = nullptr;
    if (count == 0 || ids == nullptr || count > 1024) return E_INVALIDARG;
    auto* out = static_cast<CEPROPVAL*>(LocalAlloc(LMEM_ZEROINIT, count * sizeof(CEPROPVAL)));
    if (out == nullptr) return E_OUTOFMEMORY;
    for (ULONG i = 0; i < count; ++i) {
      out[i].propid = ids[i];
      if (ids[i] == kSyncStateId420 || ids[i] == kSyncStateId4x) {
        out[i].wLenData = sizeof(short);
        out[i].val.iVal = synchronizing.load() ? 1 : 0;
      } else {
        out[i].wFlags = CEDB_PROPNOTFOUND;
      }
    }
    *records = out;
    ++queriesAnswered;
    return S_OK;
  }

 private:
  // Private, so that an object can end through Release alone; the count starts at 1 for the
  // creator's reference.
  ~StateQuery() { --liveQueries; }
  std::atomic<ULONG> references_{1};
};

HRESULT StateQueryExport(void** query) {
  return CreateStateQuery(query);
}

}  // namespace

HRESULT CreateStateQuery(void** query) {
  if (query == nullptr) return E_POINTER;
  *query = static_cast<IStateQuery*>(new StateQuery);
  return S_OK;
}

bool RegisterStateService() {
  return ce::admin::RegisterModule(
             kStateServiceName,
             {{kStateServiceOrdinal, reinterpret_cast<FARPROC>(&StateQueryExport)}}) != FALSE;
}

void UnregisterStateService() {
  ce::admin::UnregisterModule(kStateServiceName);
}

void SetSynchronizingState(bool value) {
  synchronizing.store(value);
}
bool SynchronizingState() {
  return synchronizing.load();
}
long LiveStateQueries() {
  return liveQueries.load();
}
std::uint64_t StateQueriesAnswered() {
  return queriesAnswered.load();
}

}  // namespace device
