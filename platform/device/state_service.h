// The device's state service, "ossvcs.dll": on operating-system version 4 the library asks it
// whether the device synchronises. Its export by ordinal 167 takes the address of an
// interface pointer and stores there an interface whose seventh table slot answers state
// queries with one property-value record per id, allocated with LocalAlloc:
//   32-bit property id, 16-bit data length, 16-bit flags (0x0100: no such state),
//   then the value (a 16-bit integer: 1 while a synchronisation pass runs).
#pragma once

#include "platform/ce/com.h"
#include "platform/ce/types.h"

namespace device {

inline constexpr WORD kStateServiceOrdinal = 167;
inline constexpr WCHAR kStateServiceName[] = u"ossvcs.dll";
// The synchronising state's id on version 4.20 and on the other 4.x versions.
inline constexpr DWORD kSyncStateId420 = 0x00240013;
inline constexpr DWORD kSyncStateId4x = 0x002B0013;
inline constexpr WORD kStateNotFound = 0x0100;

struct StateRecord {
  DWORD propid;
  WORD dataLength;
  WORD flags;
  union {
    short shortValue;
    DWORD longValue;
    std::uint64_t wide;
    void* pointer;
  } value;
};
static_assert(sizeof(StateRecord) == 16 && offsetof(StateRecord, value) == 8);

class IDeviceStateQuery : public IUnknown {
 public:
  // The three slots in front of the query belong to notifications the device does not offer.
  virtual HRESULT RegisterNotification() = 0;
  virtual HRESULT UnregisterNotification() = 0;
  virtual HRESULT CloseNotifications() = 0;
  virtual HRESULT QueryStates(ULONG count, const DWORD* ids, StateRecord** records) = 0;

 protected:
  ~IDeviceStateQuery() = default;
};

// The export: *query receives a new interface holding one reference.
HRESULT CreateStateQuery(void** query);

// Registers or removes "ossvcs.dll" with the loader.
bool RegisterStateService();
void UnregisterStateService();

// What the service answers for the synchronising state.
void SetSynchronizingState(bool synchronizing);
bool SynchronizingState();
// Interfaces handed out and not yet released.
long LiveStateQueries();
// Queries answered over the process's life.
std::uint64_t StateQueriesAnswered();

}  // namespace device
