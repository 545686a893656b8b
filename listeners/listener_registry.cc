#include "listeners/listener_registry.h"

#include "engine/engine_start.h"
#include "frame/allocation.h"
#include "frame/filter_scope.h"
#include "frame/transport_state.h"
#include "store/lock_guard.h"

namespace tarnmail {

ListenerRegistry g_ListenerRegistry = {};

namespace {

constexpr LONG kNotMyKey = 2;

bool IsConstructed() {
  return g_ListenerRegistry.Sentinel != nullptr;
}

void FreeNode(ListenerNode* node) {
  if (node->Entry != nullptr) DeleteObject(node->Entry->Callbacks);
  DeleteObject(node->Entry);
  DeleteObject(node);
}

// Retired nodes are chained through Prev; their Next still leads on to where the walk goes.
bool IsRetired(const ListenerNode* node) {
  for (const ListenerNode* r = g_ListenerRegistry.Retired; r != nullptr; r = r->Prev) {
    if (r == node) return true;
  }
  return false;
}

void FreeRetired() {
  ListenerNode* node = g_ListenerRegistry.Retired;
  g_ListenerRegistry.Retired = nullptr;
  while (node != nullptr) {
    ListenerNode* older = node->Prev;
    FreeNode(node);
    node = older;
  }
}

// All or nothing: the callback pair, the entry (active) and the node.
ListenerNode* NewListenerNode(DeliveryCallback delivery, FilterCallback filter) {
  ListenerCallbacks* callbacks = NewObject<ListenerCallbacks>();
  ListenerEntry* entry = NewObject<ListenerEntry>();
  ListenerNode* node = NewObject<ListenerNode>();
  if (callbacks == nullptr || entry == nullptr || node == nullptr) {
    DeleteObject(callbacks);
    DeleteObject(entry);
    DeleteObject(node);
    return nullptr;
  }
  callbacks->Delivery = delivery;
  callbacks->Filter = filter;
  entry->Callbacks = callbacks;
  entry->Active = 1;
  node->Entry = entry;
  return node;
}

}  // namespace

void ConstructListenerRegistry() {
  ListenerRegistry& r = g_ListenerRegistry;
  if (IsConstructed()) return;
  r.RegistryMutex = CreateMutexW(nullptr, FALSE, nullptr);
  ListenerNode* sentinel = NewObject<ListenerNode>();
  // Without its mutex the list could not be guarded: the registry stays unusable instead.
  if (r.RegistryMutex == nullptr || sentinel == nullptr) {
    if (r.RegistryMutex != nullptr) CloseHandle(r.RegistryMutex);
    r.RegistryMutex = nullptr;
    DeleteObject(sentinel);
    return;
  }
  sentinel->Next = sentinel;
  sentinel->Prev = sentinel;
  r.Count = 0;
  r.WalkDepth = 0;
  r.Retired = nullptr;
  r.Sentinel = sentinel;
}

void DestroyListenerRegistry() {
  ListenerRegistry& r = g_ListenerRegistry;
  if (!IsConstructed()) return;
  {
    LockGuard guard(r.RegistryMutex, LockGuard::kMutex);
    ListenerNode* node = r.Sentinel->Next;
    while (node != r.Sentinel) {
      ListenerNode* newer = node->Next;
      FreeNode(node);
      node = newer;
    }
    FreeRetired();
    r.Sentinel->Next = r.Sentinel;
    r.Sentinel->Prev = r.Sentinel;
    r.Count = 0;
  }
  DeleteObject(r.Sentinel);
  r.Sentinel = nullptr;
  CloseHandle(r.RegistryMutex);
  r.RegistryMutex = nullptr;
}

HANDLE RegistryMutex() {
  return g_ListenerRegistry.RegistryMutex;
}

ListenerNode* FindListener(const WCHAR* key, LONG* answer) {
  ListenerRegistry& r = g_ListenerRegistry;
  if (key == nullptr || !IsConstructed()) return nullptr;
  LockGuard guard(r.RegistryMutex, LockGuard::kMutex);
  ++r.WalkDepth;
  ListenerNode* found = nullptr;
  LONG claimed = 0;
  // Next is read after each call: a filter may unregister other listeners (or, against its
  // contract, its own, whose node is then kept until the walk ends and its answer ignored).
  for (ListenerNode* node = r.Sentinel->Next; node != r.Sentinel; node = node->Next) {
    ListenerEntry* entry = node->Entry;
    if (InterlockedRead(&entry->Active) != 1 || IsRetired(node)) continue;
    LONG reply = 0;
    {
      FilterCallScope inFilter;
      reply = entry->Callbacks->Filter(key);
    }
    if (reply == kNotMyKey || IsRetired(node)) continue;
    found = node;
    claimed = reply;
    break;
  }
  if (--r.WalkDepth == 0) FreeRetired();
  if (found != nullptr && answer != nullptr) *answer = claimed;
  return found;
}

}  // namespace tarnmail

using tarnmail::g_ListenerRegistry;

ListenerHandle RegisterListener(DeliveryCallback delivery, FilterCallback filter,
                                TarnmailResult* result) {
  HRESULT hr = S_OK;
  ListenerNode* node = nullptr;
  if (delivery == nullptr || filter == nullptr) {
    hr = E_POINTER;
  } else if (!tarnmail::IsConstructed()) {
    hr = E_FAIL;
  } else {
    // Read without TransportLock; StartEngine checks again under it.
    if (!tarnmail::IsEngineStarted()) {
      hr = tarnmail::StartEngine();
      // The flag decides, not this call: another registration may have started the engine
      // meanwhile, and an engine that is gone again by now must not count as a success.
      if (tarnmail::IsEngineStarted()) {
        hr = S_OK;
      } else if (SUCCEEDED(hr)) {
        hr = E_FAIL;
      }
    }
    if (SUCCEEDED(hr)) {
      node = tarnmail::NewListenerNode(delivery, filter);
      if (node == nullptr) hr = E_OUTOFMEMORY;
    }
    if (node != nullptr) {
      tarnmail::LockGuard guard(g_ListenerRegistry.RegistryMutex, tarnmail::LockGuard::kMutex);
      ListenerNode* sentinel = g_ListenerRegistry.Sentinel;
      node->Prev = sentinel->Prev;
      node->Next = sentinel;
      sentinel->Prev->Next = node;
      sentinel->Prev = node;
      ++g_ListenerRegistry.Count;
      hr = S_OK;
    }
  }
  if (result != nullptr) *result = hr;
  return node;
}

void UnregisterListener(ListenerHandle listener) {
  if (listener == nullptr || !tarnmail::IsConstructed()) return;
  {
    tarnmail::LockGuard guard(g_ListenerRegistry.RegistryMutex, tarnmail::LockGuard::kMutex);
    listener->Prev->Next = listener->Next;
    listener->Next->Prev = listener->Prev;
    --g_ListenerRegistry.Count;
    // Inside a walk (a filter on this very thread): freed when the walk ends.
    if (g_ListenerRegistry.WalkDepth > 0) {
      listener->Prev = g_ListenerRegistry.Retired;
      g_ListenerRegistry.Retired = listener;
      return;
    }
  }
  // Once unlinked nothing else reaches it.
  tarnmail::FreeNode(listener);
}

int32_t ActivateListener(ListenerHandle listener) {
  if (listener == nullptr) return 0;
  return InterlockedExchange(&listener->Entry->Active, 1) == 1 ? 1 : 0;
}

int32_t DeactivateListener(ListenerHandle listener) {
  if (listener == nullptr) return 0;
  return InterlockedExchange(&listener->Entry->Active, 0) == 1 ? 1 : 0;
}
