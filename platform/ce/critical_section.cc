// Critical sections: recursive for their owner, handed to waiters in arrival order on the
// virtual clock. On the real clock, entering a free or owned section and leaving one nobody
// waits for take no kernel lock (see kernel_objects.h for the state word).
#include <atomic>

#include "platform/ce/kernel_objects.h"

using namespace ce::internal;

namespace {

using S = CriticalSectionObject;

std::atomic_ref<void*> ImplOf(CRITICAL_SECTION* cs) {
  return std::atomic_ref<void*>(cs->impl);
}

// A section used before InitializeCriticalSection (or after Delete) is created on the spot
// rather than crashing. Under the lock.
CriticalSectionObject* SectionOf(CRITICAL_SECTION* cs) {
  if (!ImplOf(cs).load(std::memory_order_relaxed)) {
    auto* object = new CriticalSectionObject;
    object->section = cs;
    ImplOf(cs).store(object, std::memory_order_release);
  }
  return static_cast<CriticalSectionObject*>(ImplOf(cs).load(std::memory_order_relaxed));
}

// Takes the section for self if it is free or self's; otherwise marks it waited on in the
// same atomic step (under the lock), so no leave passes by the locked path before self is
// listed.
bool TakeOrMark(CriticalSectionObject* object, ThreadRecord* self) {
  std::uint64_t state = object->state.load(std::memory_order_acquire);
  for (;;) {
    const auto owner = static_cast<DWORD>(state & S::kOwner);
    if (owner == self->id) {
      object->count.fetch_add(1, std::memory_order_relaxed);
      return true;
    }
    if (owner == 0) {
      if (object->state.compare_exchange_weak(state, self->id | (state & S::kWaited),
                                              std::memory_order_acquire)) {
        object->count.store(1, std::memory_order_relaxed);
        return true;
      }
      continue;
    }
    if ((state & S::kWaited) != 0) return false;
    if (object->state.compare_exchange_weak(state, state | S::kWaited, std::memory_order_relaxed)) {
      return false;
    }
  }
}

void UnmarkIfUnwaited(CriticalSectionObject* object) {
  if (object->waiters.empty()) object->state.fetch_and(~S::kWaited, std::memory_order_relaxed);
}

// Under the lock, after the owner has let go: the first waiter is woken to try again (real
// clock) or given the section (virtual clock).
void PassOn(CriticalSectionObject* object) {
  if (!object->waiters.empty()) {
    ThreadRecord* next = object->waiters.front();
    if (!VirtualMode()) {
      ++object->retrying;
      Release(next, kWakeToRetry);
    } else {
      // A free section with waiters changes only under the lock: the quick paths expect a
      // word without the waited mark.
      const std::uint64_t waited = object->waiters.size() > 1 ? S::kWaited : 0;
      object->state.store(next->id | waited, std::memory_order_release);
      object->count.store(1, std::memory_order_relaxed);
      Release(next, WAIT_OBJECT_0);
    }
  }
  UnmarkIfUnwaited(object);
}

}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* cs) {
  if (!cs) return;
  auto* object = new CriticalSectionObject;
  object->section = cs;
  Lock lock(TheKernel().lock);
  ImplOf(cs).store(object, std::memory_order_release);
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) {
  if (!cs) return;
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  auto* object = static_cast<CriticalSectionObject*>(ImplOf(cs).load(std::memory_order_relaxed));
  // One still waited on stays allocated: its waiters hold on to it.
  if (!object || !object->waiters.empty() || object->retrying > 0) return;
  ImplOf(cs).store(nullptr, std::memory_order_relaxed);
  k.objectNames.erase(cs);
  delete object;
}

void EnterCriticalSection(CRITICAL_SECTION* cs) {
  if (!cs) return;
  ThreadRecord* self = CurrentOrNull();
  auto* object = static_cast<CriticalSectionObject*>(ImplOf(cs).load(std::memory_order_acquire));
  if (object && self && !VirtualMode()) {
    std::uint64_t state = object->state.load(std::memory_order_relaxed);
    if (static_cast<DWORD>(state & S::kOwner) == self->id) {
      object->count.store(object->count.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
      return;
    }
    if (state == 0 &&
        object->state.compare_exchange_strong(state, self->id, std::memory_order_acquire)) {
      object->count.store(1, std::memory_order_relaxed);
      return;
    }
  }
  Lock lock(TheKernel().lock);
  self = CurrentLocked(lock);
  object = SectionOf(cs);
  if (TakeOrMark(object, self)) return;
  // LeaveCriticalSection hands the section over before it releases us, or, on the real
  // clock, wakes us to try again.
  while (Block(lock, self, WaitKind::kCriticalSection, object, cs, kNoDeadline, false) ==
         kWakeToRetry) {
    --object->retrying;
    if (TakeOrMark(object, self)) break;
  }
  UnmarkIfUnwaited(object);
}

void LeaveCriticalSection(CRITICAL_SECTION* cs) {
  if (!cs) return;
  ThreadRecord* self = CurrentOrNull();
  auto* object = static_cast<CriticalSectionObject*>(ImplOf(cs).load(std::memory_order_acquire));
  // Not held by the caller: nothing to do. Only the owner changes its count or lets go.
  if (!object || !self || object->Owner() != self->id) {
    if (self || !VirtualMode()) return;
    Lock lock(TheKernel().lock);
    CurrentLocked(lock);  // joins the virtual clock's count, as every kernel call does
    return;
  }
  const DWORD count = object->count.load(std::memory_order_relaxed);
  if (count > 1) {
    object->count.store(count - 1, std::memory_order_relaxed);
    return;
  }
  object->count.store(0, std::memory_order_relaxed);
  std::uint64_t owned = self->id;
  if (!VirtualMode() &&
      object->state.compare_exchange_strong(owned, 0, std::memory_order_release)) {
    return;
  }
  Lock lock(TheKernel().lock);
  CurrentLocked(lock);
  object->state.fetch_and(~S::kOwner, std::memory_order_release);
  PassOn(object);
}
