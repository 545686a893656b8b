// The state service's interface: what the system library "ossvcs.dll" hands out through its
// export by ordinal 167 (a StateQueryFactory). Each answer is one property-value record per id,
// allocated on the local heap and freed by the caller with LocalFree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ce/com.h"
#include "platform/ce/types.h"

// The system library that serves the interface, and the ordinal of its export.
inline constexpr WCHAR kStateServiceName[] = u"ossvcs.dll";
inline constexpr WORD kStateServiceOrdinal = 167;

// CEPROPVAL flags: the state asked for does not exist.
inline constexpr WORD CEDB_PROPNOTFOUND = 0x0100;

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

// IUnknown's three slots, the service's three notification slots, then the query in the
// seventh slot of the table.
class IStateQuery : public IUnknown {
 public:
  virtual HRESULT RegisterNotification() = 0;
  virtual HRESULT UnregisterNotification() = 0;
  virtual HRESULT CloseNotifications() = 0;
  // count ids in; *records receives count records (LocalFree).
  virtual HRESULT QueryStates(ULONG count, const ULONG* ids, CEPROPVAL** records) = 0;

 protected:
  ~IStateQuery() = default;
};

// The export: stores an IStateQuery* holding one reference through query.
using StateQueryFactory = HRESULT (*)(void** query);
