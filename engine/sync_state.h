// Whether the device is synchronising with its server: the registry road, and the state road
// through the system library "ossvcs.dll" (on operating-system major version 4). The engine's
// IsSyncBusy and LoadStateQuery (sync_state.cc) use what is declared here; the library that
// serves the state road hands out an interface of this layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ce/com.h"
#include "platform/ce/types.h"

namespace tarnmail {

inline constexpr WCHAR kSyncStateKey[] = u"System\\State\\Cradlelink";
inline constexpr WCHAR kSyncStateValue[] = u"Synchronizing";
inline constexpr WCHAR kStateLibraryName[] = u"ossvcs.dll";
inline constexpr WORD kStateQueryOrdinal = 167;
// CEPROPVAL flags: the state does not exist.
inline constexpr WORD CEDB_PROPNOTFOUND = 0x0100;

// One property-value record as the state service answers it; freed with LocalFree.
struct CEPROPVAL {
  ULONG propid;
  WORD wLenData;
  WORD wFlags;
  union {
    short iVal;
    WORD uiVal;
    LONG lVal;
    ULONG ulVal;
    std::uint64_t filetime;
    void* blob;
  } val;
};
static_assert(sizeof(CEPROPVAL) == 16 && offsetof(CEPROPVAL, val) == 8);

// The state-query interface as a service implements it: IUnknown's three slots, three that
// belong to the service, then the query in the seventh slot.
class IStateQuery : public IUnknown {
 public:
  virtual HRESULT ServiceSlot4() = 0;
  virtual HRESULT ServiceSlot5() = 0;
  virtual HRESULT ServiceSlot6() = 0;
  // count ids in, one record for them out (the caller frees it with LocalFree).
  virtual HRESULT QueryStates(ULONG count, const ULONG* ids, CEPROPVAL** record) = 0;

 protected:
  ~IStateQuery() = default;
};

// The object comes from another module and is none of the library's types, so the library
// calls the query the way a C client of the interface does: through the seventh entry of the
// table the object's first word points to, with the object as the first argument.
inline constexpr std::size_t kQueryStatesSlot = 6;
using QueryStatesEntry = HRESULT (*)(void* self, ULONG count, const ULONG* ids, CEPROPVAL** record);

// The export by ordinal 167: stores an interface of that layout holding one reference.
using StateQueryFactory = HRESULT (*)(void** query);

}  // namespace tarnmail
