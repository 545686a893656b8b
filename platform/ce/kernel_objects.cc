// Events, mutexes and the handle table, and the one wait on any of them.
#include "platform/ce/kernel_objects.h"

#include <algorithm>
#include <cstdio>

namespace ce::internal {
namespace {

using M = MutexObject;
using E = EventObject;

// The bookkeeping of a thread that has just become a mutex's owner through its state word.
void Own(ThreadRecord* owner, MutexObject* mutex) {
  mutex->count.store(1, std::memory_order_relaxed);
  mutex->refs.fetch_add(1, std::memory_order_relaxed);
  owner->ownedMutexes.push_back(mutex);
}

// The same undone, before the state word lets the mutex go.
void Disown(ThreadRecord* owner, MutexObject* mutex) {
  auto& owned = owner->ownedMutexes;
  if (!owned.empty() && owned.back() == mutex) {
    owned.pop_back();  // mostly the last one taken
  } else {
    owned.erase(std::remove(owned.begin(), owned.end(), mutex), owned.end());
  }
  mutex->count.store(0, std::memory_order_relaxed);
}

bool TakeMutex(MutexObject* mutex, ThreadRecord* self, bool mark, DWORD* result) {
  std::uint64_t state = mutex->state.load(std::memory_order_acquire);
  for (;;) {
    const auto owner = static_cast<DWORD>(state & M::kOwner);
    if (owner == self->id) {
      mutex->count.fetch_add(1, std::memory_order_relaxed);
      *result = WAIT_OBJECT_0;
      return true;
    }
    if (owner == 0) {
      if (mutex->state.compare_exchange_weak(state, self->id | (state & M::kWaited),
                                             std::memory_order_acquire)) {
        Own(self, mutex);
        *result = (state & M::kAbandoned) != 0 ? WAIT_ABANDONED : WAIT_OBJECT_0;
        return true;
      }
      continue;
    }
    if (!mark || (state & M::kWaited) != 0) return false;
    if (mutex->state.compare_exchange_weak(state, state | M::kWaited, std::memory_order_relaxed)) {
      return false;
    }
  }
}

bool TakeEvent(EventObject* event, bool mark) {
  std::uint32_t state = event->state.load(std::memory_order_acquire);
  for (;;) {
    if ((state & E::kSignalled) != 0) {
      if (event->manualReset) return true;
      if (event->state.compare_exchange_weak(state, state & ~E::kSignalled,
                                             std::memory_order_acquire)) {
        return true;
      }
      continue;
    }
    if (!mark || (state & E::kWaited) != 0) return false;
    if (event->state.compare_exchange_weak(state, state | E::kWaited, std::memory_order_relaxed)) {
      return false;
    }
  }
}

// Under the lock: takes the object for self if it is free now, and answers the result of the
// wait; otherwise, when mark is set, marks it waited on in the same atomic step, so that no
// release or signal can pass by the locked path before self is listed.
bool TryAcquire(KernelObject* object, ThreadRecord* self, bool mark, DWORD* result) {
  *result = WAIT_OBJECT_0;
  switch (object->kind) {
    case ObjectKind::kEvent:
      return TakeEvent(static_cast<EventObject*>(object), mark);
    case ObjectKind::kMutex:
      return TakeMutex(static_cast<MutexObject*>(object), self, mark, result);
    case ObjectKind::kThread:
      return static_cast<ThreadObject*>(object)->ended;
  }
  return false;
}

// Under the lock: drops the waited mark once nobody is listed.
void Unmark(KernelObject* object) {
  if (!object->waiters.empty()) return;
  if (object->kind == ObjectKind::kMutex) {
    static_cast<MutexObject*>(object)->state.fetch_and(~M::kWaited, std::memory_order_relaxed);
  } else if (object->kind == ObjectKind::kEvent) {
    static_cast<EventObject*>(object)->state.fetch_and(~E::kWaited, std::memory_order_relaxed);
  }
}

// The wait decided without the kernel lock, on the real clock: a mutex free or already the
// caller's, an event signalled, or a zero time-out on a taken object. False sends the call to
// the locked path.
bool FastAcquire(KernelObject* object, ThreadRecord* self, DWORD milliseconds, DWORD* result) {
  if (object->kind == ObjectKind::kMutex) {
    auto* mutex = static_cast<MutexObject*>(object);
    std::uint64_t state = mutex->state.load(std::memory_order_relaxed);
    const auto owner = static_cast<DWORD>(state & M::kOwner);
    if (owner == self->id) {
      mutex->count.store(mutex->count.load(std::memory_order_relaxed) + 1,
                         std::memory_order_relaxed);
      *result = WAIT_OBJECT_0;
      return true;
    }
    if (state == 0 &&
        mutex->state.compare_exchange_strong(state, self->id, std::memory_order_acquire)) {
      Own(self, mutex);
      *result = WAIT_OBJECT_0;
      return true;
    }
    if (milliseconds == 0 && owner != 0) {
      *result = WAIT_TIMEOUT;
      return true;
    }
    return false;
  }
  if (object->kind == ObjectKind::kEvent) {
    auto* event = static_cast<EventObject*>(object);
    std::uint32_t state = event->state.load(std::memory_order_acquire);
    for (;;) {
      if ((state & E::kWaited) != 0) return false;
      if ((state & E::kSignalled) == 0) {
        if (milliseconds != 0) return false;
        *result = WAIT_TIMEOUT;
        return true;
      }
      *result = WAIT_OBJECT_0;
      if (event->manualReset) return true;
      if (event->state.compare_exchange_weak(state, state & ~E::kSignalled,
                                             std::memory_order_acquire)) {
        return true;
      }
    }
  }
  return false;
}

WaitKind KindOf(const KernelObject* object) {
  switch (object->kind) {
    case ObjectKind::kEvent:
      return WaitKind::kEvent;
    case ObjectKind::kMutex:
      return WaitKind::kMutex;
    case ObjectKind::kThread:
      break;
  }
  return WaitKind::kThread;
}

std::string Address(const void* object) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", object);
  std::string result = text;
  auto& names = TheKernel().objectNames;
  auto it = names.find(object);
  if (it != names.end()) result += " \"" + it->second + "\"";
  return result;
}

std::string Holder(DWORD owner, DWORD count) {
  if (owner == 0) return " (free)";
  return " held by " + ThreadLabel(owner) + " " + std::to_string(count) + " time(s)";
}

// A waiter's target is the object it waits on; its wait object, the handle it named.
std::string DescribeTarget(const ThreadRecord* t) {
  switch (t->kind) {
    case WaitKind::kEvent:
      return "event " + Address(t->waitObject);
    case WaitKind::kMutex: {
      auto* mutex = static_cast<const MutexObject*>(t->target);
      return "mutex " + Address(t->waitObject) +
             Holder(mutex->Owner(), mutex->count.load(std::memory_order_relaxed));
    }
    case WaitKind::kThread: {
      auto* thread = static_cast<const ThreadObject*>(t->target);
      return "thread handle " + Address(t->waitObject) + " of " + ThreadLabel(thread->id);
    }
    case WaitKind::kCriticalSection: {
      auto* cs = static_cast<const CriticalSectionObject*>(t->target);
      return "critical section " + Address(cs->section) +
             Holder(cs->Owner(), cs->count.load(std::memory_order_relaxed));
    }
    case WaitKind::kMessageQueue:
      return "its message queue (GetMessageW)";
    case WaitKind::kSleep:
      return "nothing (Sleep)";
    case WaitKind::kSuspended:
      return "ResumeThread (created suspended)";
  }
  return "?";
}

// Under the lock: the owner has let the mutex go; it goes to its first waiter (virtual clock)
// or that waiter is woken to try again (real clock).
void LetGo(MutexObject* mutex) {
  if (VirtualMode()) {
    HandOffMutex(mutex);
  } else if (!mutex->waiters.empty()) {
    Release(mutex->waiters.front(), kWakeToRetry);
  }
  Unmark(mutex);
  Unref(mutex);
}

}  // namespace

bool KernelObjectFails(Kernel& k) {
  if (++k.objectsCreated != k.failObjectAt) return false;
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return true;
}

HANDLE AddHandle(KernelObject* object) {
  HANDLE handle = AddToHandleTable(object);
  if (!handle) {
    delete object;
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  }
  return handle;
}

void Unref(KernelObject* object) {
  if (object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

void HandOffMutex(MutexObject* mutex) {
  if (mutex->waiters.empty()) return;
  ThreadRecord* next = mutex->waiters.front();
  // Nothing changes a free mutex with waiters but the lock's holder: the quick paths all
  // expect a state word without the waited mark.
  const std::uint64_t state = mutex->state.load(std::memory_order_relaxed);
  const std::uint64_t waited = mutex->waiters.size() > 1 ? M::kWaited : 0;
  mutex->state.store(next->id | waited, std::memory_order_release);
  Own(next, mutex);
  Release(next, (state & M::kAbandoned) != 0 ? WAIT_ABANDONED : WAIT_OBJECT_0);
}

void AbandonMutexes(ThreadRecord* record) {
  std::vector<MutexObject*> owned;
  owned.swap(record->ownedMutexes);
  for (MutexObject* mutex : owned) {
    mutex->count.store(0, std::memory_order_relaxed);
    // Its owner has ended, so no quick path changes the word meanwhile.
    const std::uint64_t state = mutex->state.load(std::memory_order_relaxed);
    mutex->state.store((state & M::kWaited) | M::kAbandoned, std::memory_order_release);
    HandOffMutex(mutex);
    Unref(mutex);
  }
}

std::string DescribeWait(const ThreadRecord* t) {
  std::string what = DescribeTarget(t);
  if (t->deadline != kNoDeadline) what += " until " + std::to_string(t->deadline) + " ms";
  return what;
}

}  // namespace ce::internal

using namespace ce::internal;

HANDLE CreateMutexW(void*, BOOL initialOwner, const WCHAR* name) {
  if (name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  if (KernelObjectFails(k)) return nullptr;
  auto* mutex = new MutexObject;
  ThreadRecord* self = initialOwner ? CurrentLocked(lock) : nullptr;
  HANDLE handle = AddHandle(mutex);
  if (handle && self) {
    mutex->state.store(self->id, std::memory_order_relaxed);
    Own(self, mutex);
  }
  return handle;
}

BOOL ReleaseMutex(HANDLE handle) {
  HandleUse use(handle);
  KernelObject* object = use.get();
  if (!object || object->kind != ObjectKind::kMutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto* mutex = static_cast<MutexObject*>(object);
  ThreadRecord* self = CurrentOrNull();
  if (self && !VirtualMode()) {
    // Only the owner changes its own count or lets go of its ownership.
    if (mutex->Owner() != self->id) {
      SetLastError(ERROR_NOT_OWNER);
      return FALSE;
    }
    const DWORD count = mutex->count.load(std::memory_order_relaxed);
    if (count > 1) {
      mutex->count.store(count - 1, std::memory_order_relaxed);
      return TRUE;
    }
    Disown(self, mutex);
    std::uint64_t owned = self->id;
    if (mutex->state.compare_exchange_strong(owned, 0, std::memory_order_release)) {
      Unref(mutex);  // the handle's use keeps the object
      return TRUE;
    }
    // Waited on: the waiters are handed to under the lock.
    Lock lock(TheKernel().lock);
    mutex->state.fetch_and(~M::kOwner, std::memory_order_release);
    LetGo(mutex);
    return TRUE;
  }
  Lock lock(TheKernel().lock);
  self = CurrentLocked(lock);
  if (mutex->Owner() != self->id) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (mutex->count.fetch_sub(1, std::memory_order_relaxed) > 1) return TRUE;
  Disown(self, mutex);
  mutex->state.fetch_and(~M::kOwner, std::memory_order_release);
  LetGo(mutex);
  return TRUE;
}

HANDLE CreateEventW(void*, BOOL manualReset, BOOL initialState, const WCHAR* name) {
  if (name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  if (KernelObjectFails(k)) return nullptr;
  auto* event = new EventObject;
  event->manualReset = manualReset != FALSE;
  event->state.store(initialState != FALSE ? E::kSignalled : 0, std::memory_order_relaxed);
  return AddHandle(event);
}

static EventObject* EventOf(const HandleUse& use) {
  KernelObject* object = use.get();
  if (object && object->kind == ObjectKind::kEvent) return static_cast<EventObject*>(object);
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

BOOL SetEvent(HANDLE handle) {
  HandleUse use(handle);
  EventObject* event = EventOf(use);
  if (!event) return FALSE;
  if (!VirtualMode()) {
    // Nobody waits: the signal is only stored.
    std::uint32_t state = event->state.load(std::memory_order_relaxed);
    while ((state & E::kWaited) == 0) {
      if (event->state.compare_exchange_weak(state, state | E::kSignalled,
                                             std::memory_order_release)) {
        return TRUE;
      }
    }
  }
  Lock lock(TheKernel().lock);
  CurrentLocked(lock);
  if (event->manualReset) {
    event->state.fetch_or(E::kSignalled, std::memory_order_release);
    ReleaseAll(event, WAIT_OBJECT_0);
  } else if (!event->waiters.empty()) {
    Release(event->waiters.front(), WAIT_OBJECT_0);  // the signal goes to that waiter
  } else {
    event->state.fetch_or(E::kSignalled, std::memory_order_release);
  }
  Unmark(event);
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  HandleUse use(handle);
  EventObject* event = EventOf(use);
  if (!event) return FALSE;
  event->state.fetch_and(~E::kSignalled, std::memory_order_relaxed);
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  if (!CloseHandleSlot(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  k.objectNames.erase(handle);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  HandleUse use(handle);  // a closed handle's object lives while it is waited on
  KernelObject* object = use.get();
  ThreadRecord* self = CurrentOrNull();
  DWORD result;
  if (object && self && !VirtualMode() && FastAcquire(object, self, milliseconds, &result)) {
    return result;
  }
  Lock lock(TheKernel().lock);
  self = CurrentLocked(lock);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  if (TryAcquire(object, self, milliseconds != 0, &result)) return result;
  if (milliseconds == 0) return WAIT_TIMEOUT;
  const std::uint64_t deadline = DeadlineAfter(milliseconds);
  for (;;) {
    result = Block(lock, self, KindOf(object), object, handle, deadline, true);
    if (result != kWakeToRetry) break;
    if (TryAcquire(object, self, true, &result)) break;
  }
  Unmark(object);
  if (result == WAIT_FAILED) SetLastError(ERROR_POSSIBLE_DEADLOCK);
  return result;
}

namespace ce::testing {

void FailKernelObjectAt(std::size_t n) {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  k.objectsCreated = 0;
  k.failObjectAt = n;
}

void ClearKernelObjectFaults() {
  FailKernelObjectAt(0);
}

std::size_t KernelObjectCount() {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  return k.objectsCreated;
}

}  // namespace ce::testing
