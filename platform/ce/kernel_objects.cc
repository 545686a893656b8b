// Events, mutexes and the handle table, and the one wait on any of them.
#include "platform/ce/kernel_objects.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

namespace ce::internal {
namespace {

std::unordered_set<KernelObject*>& Handles() {
  static auto* handles = new std::unordered_set<KernelObject*>;
  return *handles;
}

void Own(ThreadRecord* owner, MutexObject* mutex) {
  mutex->owner = owner->id;
  mutex->count = 1;
  ++mutex->refs;
  owner->ownedMutexes.push_back(mutex);
}

void Disown(ThreadRecord* owner, MutexObject* mutex) {
  auto& owned = owner->ownedMutexes;
  owned.erase(std::remove(owned.begin(), owned.end(), mutex), owned.end());
  mutex->owner = 0;
  mutex->count = 0;
}

// Takes the object for self if it is free now; the result of the wait when it could.
bool TryAcquire(KernelObject* object, ThreadRecord* self, DWORD* result) {
  *result = WAIT_OBJECT_0;
  switch (object->kind) {
    case ObjectKind::kEvent: {
      auto* event = static_cast<EventObject*>(object);
      if (!event->signalled) return false;
      if (!event->manualReset) event->signalled = false;
      return true;
    }
    case ObjectKind::kMutex: {
      auto* mutex = static_cast<MutexObject*>(object);
      if (mutex->owner == self->id) {
        ++mutex->count;
        return true;
      }
      if (mutex->owner != 0) return false;
      Own(self, mutex);
      if (mutex->abandoned) *result = WAIT_ABANDONED;
      mutex->abandoned = false;
      return true;
    }
    case ObjectKind::kThread:
      return static_cast<ThreadObject*>(object)->ended;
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

std::string DescribeTarget(const ThreadRecord* t) {
  switch (t->kind) {
    case WaitKind::kEvent:
      return "event " + Address(t->waitObject);
    case WaitKind::kMutex: {
      auto* mutex =
          static_cast<const MutexObject*>(static_cast<const KernelObject*>(t->waitObject));
      return "mutex " + Address(t->waitObject) + Holder(mutex->owner, mutex->count);
    }
    case WaitKind::kThread: {
      auto* thread =
          static_cast<const ThreadObject*>(static_cast<const KernelObject*>(t->waitObject));
      return "thread handle " + Address(t->waitObject) + " of " + ThreadLabel(thread->id);
    }
    case WaitKind::kCriticalSection: {
      auto* cs = static_cast<const CriticalSectionObject*>(t->target);
      return "critical section " + Address(cs->section) + Holder(cs->owner, cs->count);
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

}  // namespace

bool KernelObjectFails(Kernel& k) {
  if (++k.objectsCreated != k.failObjectAt) return false;
  SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return true;
}

HANDLE AddHandle(KernelObject* object) {
  Handles().insert(object);
  return object;
}

KernelObject* LookupHandle(HANDLE handle) {
  auto* object = static_cast<KernelObject*>(handle);
  return Handles().count(object) ? object : nullptr;
}

void Unref(KernelObject* object) {
  if (--object->refs == 0) delete object;
}

void HandOffMutex(MutexObject* mutex) {
  if (mutex->waiters.empty()) return;
  ThreadRecord* next = mutex->waiters.front();
  Own(next, mutex);
  DWORD result = mutex->abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
  mutex->abandoned = false;
  Release(next, result);
}

void AbandonMutexes(ThreadRecord* record) {
  std::vector<MutexObject*> owned;
  owned.swap(record->ownedMutexes);
  for (MutexObject* mutex : owned) {
    mutex->owner = 0;
    mutex->count = 0;
    mutex->abandoned = true;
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
  if (initialOwner) Own(CurrentLocked(lock), mutex);
  return AddHandle(mutex);
}

BOOL ReleaseMutex(HANDLE handle) {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  KernelObject* object = LookupHandle(handle);
  if (!object || object->kind != ObjectKind::kMutex) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  auto* mutex = static_cast<MutexObject*>(object);
  ThreadRecord* self = CurrentLocked(lock);
  if (mutex->owner != self->id) {
    SetLastError(ERROR_NOT_OWNER);
    return FALSE;
  }
  if (--mutex->count == 0) {
    Disown(self, mutex);
    if (VirtualMode()) {
      HandOffMutex(mutex);
    } else if (!mutex->waiters.empty()) {
      Release(mutex->waiters.front(), kWakeToRetry);
    }
    Unref(mutex);
  }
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
  event->signalled = initialState != FALSE;
  return AddHandle(event);
}

static EventObject* LookupEvent(HANDLE handle) {
  KernelObject* object = LookupHandle(handle);
  if (object && object->kind == ObjectKind::kEvent) return static_cast<EventObject*>(object);
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

BOOL SetEvent(HANDLE handle) {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  CurrentLocked(lock);
  EventObject* event = LookupEvent(handle);
  if (!event) return FALSE;
  if (event->manualReset) {
    event->signalled = true;
    ReleaseAll(event, WAIT_OBJECT_0);
  } else if (!event->waiters.empty()) {
    Release(event->waiters.front(), WAIT_OBJECT_0);  // the signal goes to that waiter
  } else {
    event->signalled = true;
  }
  return TRUE;
}

BOOL ResetEvent(HANDLE handle) {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  EventObject* event = LookupEvent(handle);
  if (!event) return FALSE;
  event->signalled = false;
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  KernelObject* object = LookupHandle(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  Handles().erase(object);
  k.objectNames.erase(object);
  Unref(object);
  return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  ThreadRecord* self = CurrentLocked(lock);
  KernelObject* object = LookupHandle(handle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  DWORD result;
  if (TryAcquire(object, self, &result)) return result;
  if (milliseconds == 0) return WAIT_TIMEOUT;
  ++object->refs;  // a closed handle's object lives while it is waited on
  const std::uint64_t deadline = DeadlineAfter(milliseconds);
  for (;;) {
    result = Block(lock, self, KindOf(object), object, object, deadline, true);
    if (result != kWakeToRetry) break;
    if (TryAcquire(object, self, &result)) break;
  }
  Unref(object);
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
