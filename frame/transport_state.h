// The library-wide record of flags, locks, session, store, named-property tags, cached
// special-folder ids and the engine pointer.
#pragma once

#include "platform/ce/kernel.h"
#include "platform/mapi/mapi.h"

namespace tarnmail {

class NotificationEngine;

// Positions in TransportState::NamedPropTags, in registration order.
enum NamedProp : int {
  FolderSyncFlags = 0,
  PermanentID = 1,
  ParentID = 2,
  FolderName = 3,
  PermanentDelete = 4,
  DeleteAfterSend = 5,
};
inline constexpr int kNamedPropCount = 6;
inline constexpr int kSpecialFolderCount = 4;

// The 32-bit flags are read by any thread without TransportLock: read them with
// InterlockedRead (or the helpers below) and write them with InterlockedExchange, under
// TransportLock where the owning code says so.
struct TransportState {
  volatile LONG ProcessDetaching = 1;         // 1 until process attach, 1 again from process detach
  CRITICAL_SECTION TransportLock = {};        // recursive; open, close, engine start, teardown
  ULONG NamedPropTags[kNamedPropCount] = {};  // 0: not registered, skip its read or write
  HANDLE StoreWriteMutex = nullptr;           // every store write; the advise thread's dispatch
  HANDLE SendMutex = nullptr;                 // one whole send
  volatile LONG StoreReady = 0;               // 1 while Session and Store are open
  volatile LONG EngineStarted = 0;            // 1 once the engine runs
  LONG InitCount = 0;                         // InitializeTransport calls not yet matched
  IMAPISession* Session = nullptr;            // one reference
  IMsgStore* Store = nullptr;                 // one reference
  // IpmSubtree, IncomingFolder, OutgoingFolder, Wastebasket; store-allocated one-value
  // arrays, loaded and stored atomically, freed only by ShutdownTransport.
  SPropValue* volatile SpecialFolderCache[kSpecialFolderCount] = {};
  NotificationEngine* Engine = nullptr;  // the library's one reference
};

// Constant-initialised: all zero except ProcessDetaching, which is 1.
extern TransportState g_Transport;

inline bool IsProcessDetaching() {
  return InterlockedRead(&g_Transport.ProcessDetaching) == 1;
}
inline bool IsStoreReady() {
  return InterlockedRead(&g_Transport.StoreReady) == 1;
}
inline bool IsEngineStarted() {
  return InterlockedRead(&g_Transport.EngineStarted) == 1;
}

// The tags are filled in after StoreReady is published, so a thread that already sends may
// read one while it is written: each is read and written whole. A tag not yet filled reads
// as 0, not registered.
inline ULONG NamedPropTag(NamedProp which) {
  return static_cast<ULONG>(
      InterlockedRead(reinterpret_cast<volatile LONG*>(&g_Transport.NamedPropTags[which])));
}
inline void SetNamedPropTag(int which, ULONG tag) {
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&g_Transport.NamedPropTags[which]),
                      static_cast<LONG>(tag));
}

}  // namespace tarnmail
