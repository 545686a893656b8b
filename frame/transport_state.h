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

struct RetiredStore;

// The 32-bit flags are read by any thread without TransportLock: read them with
// InterlockedRead (or the helpers below) and write them with InterlockedExchange, under
// TransportLock where the owning code says so.
//
// Any caller thread may enter an export while another runs the last UninitializeTransport.
// The rule of each export that reads this record without TransportLock:
// - SendInBody, SendAsAttachment: hold a StoreUse (frame/store_use.h) for the whole call; once
//   StoreReady is 0 (or the process detaches) the use is refused and the send fails with
//   E_FAIL before touching the store.
// - DeleteMessageFromStore: holds a StoreUse likewise. Refused, it still works from one of the
//   engine's own threads (inside a listener's callback) through the session that engine holds,
//   while the engine's own use keeps the store, the cache and the session alive; from any other
//   thread it fails with E_FAIL.
// - IsDeleted: answers from the store only inside a DeliveryCallback, on the engine's own
//   thread, where the engine's use keeps the objects alive; elsewhere it touches nothing.
// - ScheduleMessageSearch: takes a reference on Engine under the engine's access guard
//   (engine/engine_start.cc), never TransportLock.
// - RegisterListener: reads EngineStarted only as a hint; StartEngine decides under
//   TransportLock.
// - GetMessageData, UnregisterListener, ActivateListener, DeactivateListener: read nothing here.
// - InitializeTransport, UninitializeTransport: under TransportLock.
// Each of the engine's threads holds one use until its loop has ended, so a thread that
// outlives ShutdownTransport's bounded waits never finds the store released.
// ShutdownTransport keeps its order (engine, cache, store, session, MAPI); when a use is still
// held it leaves the release of the cache, the store and the session and the MAPIUninitialize
// to the last use to end.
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
  // Export calls working on the store, plus one per engine thread still in its loop.
  volatile LONG StoreUses = 0;
  HANDLE StoreIdleEvent = nullptr;  // manual-reset; set when the last use ends while closed
  // MAPIUninitialize calls owed by ShutdownTransport runs that left the release to the last
  // use; while non-zero, Session, Store and the cache above belong to that release (until a new
  // InitializeTransport moves them to RetiredStores).
  volatile LONG TeardownsOwed = 0;
  RetiredStore* RetiredStores = nullptr;  // closed objects still in use, moved out for a reopen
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

// Session and Store as a thread that does not hold TransportLock reads them: a reopen may
// replace them while a closed engine's thread still works.
inline IMAPISession* TransportSession() {
  return static_cast<IMAPISession*>(
      InterlockedReadPointer(reinterpret_cast<void* const volatile*>(&g_Transport.Session)));
}
inline IMsgStore* TransportStore() {
  return static_cast<IMsgStore*>(
      InterlockedReadPointer(reinterpret_cast<void* const volatile*>(&g_Transport.Store)));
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
