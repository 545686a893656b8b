// The one library-wide list of listeners: a circular doubly linked list with a sentinel, in
// registration order, guarded by the recursive RegistryMutex. Every FilterCallback and every
// DeliveryCallback runs with RegistryMutex held, so once UnregisterListener has returned none
// of that listener's callbacks runs on another thread and none starts. RegistryMutex is taken
// before StoreWriteMutex everywhere (the lock order is written down in
// engine/notification_engine.h).
#pragma once

#include "platform/ce/kernel.h"
#include "tarnmail.h"

namespace tarnmail {
struct ListenerEntry;
}

// The caller's ListenerHandle (opaque, declared in tarnmail.h).
struct ListenerNode {
  ListenerNode* Next;  // next newer node, or the sentinel
  ListenerNode* Prev;  // next older node, or the sentinel
  tarnmail::ListenerEntry* Entry;
};

namespace tarnmail {

// The pair in this order: delivery, then filter.
struct ListenerCallbacks {
  DeliveryCallback Delivery;
  FilterCallback Filter;
};

struct ListenerEntry {
  ListenerCallbacks* Callbacks;
  volatile LONG Active;  // 1 = active; changed only by atomic exchange
};

struct ListenerRegistry {
  HANDLE RegistryMutex;    // recursive; guards the list and Count
  ListenerNode* Sentinel;  // Next: oldest, Prev: newest; carries no entry
  ULONG Count;             // linked listener nodes, the sentinel not counted
  // Nodes unregistered from inside a FilterCallback on the walking thread; freed when the
  // outermost walk ends, so the walk never steps on freed memory.
  ULONG WalkDepth;
  ListenerNode* Retired;
};

// The library-wide registry (static storage; all zero until constructed).
extern ListenerRegistry g_ListenerRegistry;

// Load: the mutex and the sentinel. Does nothing when already constructed; a failure leaves
// the registry unusable (RegisterListener then fails with E_FAIL) and is not reported.
void ConstructListenerRegistry();
// Unload, after process detach: frees every node still linked (no callback is called, the
// engine is not touched), the sentinel and the mutex. Does nothing when not constructed.
void DestroyListenerRegistry();

// The registry's mutex, for the holders outside this folder (delivery, the AdviseThread).
HANDLE RegistryMutex();

// Offers key to the active listeners' FilterCallbacks, oldest registration first; the first
// answer other than 2 ends the walk, is stored through answer and its node is returned. Null
// (answer untouched) when key is null or nobody claims it. Takes RegistryMutex.
ListenerNode* FindListener(const WCHAR* key, LONG* answer);

}  // namespace tarnmail
