// Critical sections: recursive for their owner, handed to waiters in arrival order.
#include "platform/ce/kernel_objects.h"

using namespace ce::internal;

namespace {

// A section used before InitializeCriticalSection (or after Delete) is created on the spot
// rather than crashing.
CriticalSectionObject* SectionOf(CRITICAL_SECTION* cs) {
  if (!cs->impl) {
    auto* object = new CriticalSectionObject;
    object->section = cs;
    cs->impl = object;
  }
  return static_cast<CriticalSectionObject*>(cs->impl);
}

}  // namespace

void InitializeCriticalSection(CRITICAL_SECTION* cs) {
  if (!cs) return;
  auto* object = new CriticalSectionObject;
  object->section = cs;
  Lock lock(TheKernel().lock);
  cs->impl = object;
}

void DeleteCriticalSection(CRITICAL_SECTION* cs) {
  if (!cs) return;
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  auto* object = static_cast<CriticalSectionObject*>(cs->impl);
  // One still waited on stays allocated: its waiters hold on to it.
  if (!object || !object->waiters.empty() || object->retrying > 0) return;
  cs->impl = nullptr;
  k.objectNames.erase(cs);
  delete object;
}

void EnterCriticalSection(CRITICAL_SECTION* cs) {
  if (!cs) return;
  Lock lock(TheKernel().lock);
  ThreadRecord* self = CurrentLocked(lock);
  CriticalSectionObject* object = SectionOf(cs);
  if (object->owner == self->id) {
    ++object->count;
  } else if (object->owner == 0) {
    object->owner = self->id;
    object->count = 1;
  } else {
    // LeaveCriticalSection hands the section over before it releases us, or, on the real
    // clock, wakes us to try again.
    while (Block(lock, self, WaitKind::kCriticalSection, object, cs, kNoDeadline, false) ==
           kWakeToRetry) {
      --object->retrying;
      if (object->owner == 0) {
        object->owner = self->id;
        object->count = 1;
        break;
      }
    }
  }
}

void LeaveCriticalSection(CRITICAL_SECTION* cs) {
  if (!cs) return;
  Lock lock(TheKernel().lock);
  ThreadRecord* self = CurrentLocked(lock);
  auto* object = static_cast<CriticalSectionObject*>(cs->impl);
  if (!object || object->owner != self->id) return;  // not held by the caller: nothing to do
  if (--object->count > 0) return;
  object->owner = 0;
  if (object->waiters.empty()) return;
  ThreadRecord* next = object->waiters.front();
  if (!VirtualMode()) {
    ++object->retrying;
    Release(next, kWakeToRetry);
    return;
  }
  object->owner = next->id;
  object->count = 1;
  Release(next, WAIT_OBJECT_0);
}
