// Kernel objects behind handles (events, mutexes, threads) and critical sections. Internal to
// platform/ce; every field is guarded by the kernel lock.
#pragma once

#include "platform/ce/kernel.h"
#include "platform/ce/scheduler.h"

namespace ce::internal {

enum class ObjectKind { kEvent, kMutex, kThread };

struct KernelObject : WaitTarget {
  explicit KernelObject(ObjectKind k) : kind(k) {}
  virtual ~KernelObject() = default;
  ObjectKind kind;
  int refs = 1;  // the handle, plus waiters, a running thread and a mutex's owner
};

struct EventObject : KernelObject {
  EventObject() : KernelObject(ObjectKind::kEvent) {}
  bool manualReset = false;
  bool signalled = false;
};

struct MutexObject : KernelObject {
  MutexObject() : KernelObject(ObjectKind::kMutex) {}
  DWORD owner = 0;  // thread id, 0 when free
  DWORD count = 0;
  bool abandoned = false;  // its owner ended holding it
};

struct ThreadObject : KernelObject {
  ThreadObject() : KernelObject(ObjectKind::kThread) {}
  ThreadRecord* record = nullptr;  // null once the thread has ended
  DWORD id = 0;
  bool ended = false;
  DWORD exitCode = 0;
};

struct CriticalSectionObject : WaitTarget {
  const CRITICAL_SECTION* section = nullptr;
  DWORD owner = 0;
  DWORD count = 0;
  int retrying = 0;  // waiters woken to try again (real clock) that have not yet looked
};

// The result a released waiter of a mutex or critical section gets on the real clock: the
// lock is free, not handed over, and the waiter tries to take it again.
inline constexpr DWORD kWakeToRetry = 0xFFFFFFFE;

// Registers a new object as a handle.
HANDLE AddHandle(KernelObject* object);
// The object of a live handle, or null. Under the lock.
KernelObject* LookupHandle(HANDLE handle);
void Unref(KernelObject* object);
// Passes a free mutex to its first waiter, if any.
void HandOffMutex(MutexObject* mutex);
// Abandons the mutexes a leaving thread still owns.
void AbandonMutexes(ThreadRecord* record);
std::string DescribeWait(const ThreadRecord* record);

}  // namespace ce::internal
