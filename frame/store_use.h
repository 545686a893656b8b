// Uses of the open store: each export call that works on the store holds one for its length,
// and each of the engine's threads holds one until its loop has ended. ShutdownTransport
// releases the special-folder cache, the store and the session only once no use is left; the
// rule of each export is written beside TransportState.
#pragma once

#include "platform/mapi/mapi.h"

namespace tarnmail {

// One export call's use. Refused (held() false, nothing to release) when the store is not
// open or the process detaches; the call then fails without touching the store.
class StoreUse {
 public:
  StoreUse();
  ~StoreUse();
  StoreUse(const StoreUse&) = delete;
  StoreUse& operator=(const StoreUse&) = delete;

  bool held() const { return held_; }

 private:
  bool held_;
};

// An engine thread's use, whatever the state of the store; every AddStoreUse is matched by one
// ReleaseStoreUse, which ends an owed teardown when it is the last.
void AddStoreUse();
void ReleaseStoreUse();

inline constexpr DWORD kStoreUseWaitMs = 30000;

// Waits up to ms for every use to end (the idle event is set by the last one); true when none
// is left.
bool WaitForStoreUses(DWORD ms);

// ShutdownTransport's release, under TransportLock: the cache, the store, the session's logoff
// and MAPIUninitialize, in that order, at once when no use is left, or by the last use to end.
void ReleaseStoreWhenUnused();

// InitializeTransport, under TransportLock, before it opens a new session: objects of a closed
// transport still in use are moved out of TransportState, to be released by the last use.
void RetireStoreInUse();

// The session of the engine whose thread this is (set for the thread's life by the engine),
// null on other threads. That engine's reference and its use keep it alive.
void SetEngineThreadSession(IMAPISession* session);
IMAPISession* EngineThreadSession();

}  // namespace tarnmail
