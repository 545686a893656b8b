// Threads: created running or suspended, counted by the virtual clock from creation, their
// handle signalled once they have ended.
#include <deque>
#include <system_error>
#include <thread>

#include "platform/ce/kernel_objects.h"

using namespace ce::internal;

namespace {

// A thread that returns from its start routine has not ended yet: its thread_local
// destructors and the per-thread state of the libraries it used (OpenSSL's error queue, for
// one) are torn down after that. A handle signalled before would let a process exit, or free
// what those destructors use, under their feet; so one reaper joins each returned thread and
// only then signals its handle. Until then the thread counts as running.
struct Reaper {
  std::deque<ThreadRecord*> returned;  // under the kernel lock
  std::condition_variable wake;
  bool started = false;
};

Reaper& TheReaper() {
  static auto* reaper = new Reaper;  // never destroyed: it waits while the process exits
  return *reaper;
}

// The thread has ended: its mutexes are abandoned and its handle is signalled.
void FinishThread(Lock& lock, ThreadRecord* record) {
  ThreadObject* object = record->handle;
  RetireThread(lock, record);
  object->ended = true;
  object->exitCode = record->exitCode;
  object->record = nullptr;
  ReleaseAll(object, WAIT_OBJECT_0);
  Unref(object);
  CheckClock(lock);
  FlushReports(lock);
  AwaitWakes(record);
  delete record;
}

void ReapThreads() {
  Kernel& k = TheKernel();
  Reaper& reaper = TheReaper();
  Lock lock(k.lock);
  for (;;) {
    if (reaper.returned.empty()) {
      FlushWakes();
      reaper.wake.wait(lock);
      continue;
    }
    ThreadRecord* record = reaper.returned.front();
    reaper.returned.pop_front();
    lock.unlock();
    record->osThread.join();
    lock.lock();
    FinishThread(lock, record);
  }
}

void ThreadMain(ThreadRecord* record, LPTHREAD_START_ROUTINE start, void* parameter) {
  SetCurrentRecord(record);
  Kernel& k = TheKernel();
  {
    Lock lock(k.lock);
    if (record->blocked) WaitReleased(lock, record);  // created suspended
  }
  const DWORD exitCode = start(parameter);
  Lock lock(k.lock);
  record->exitCode = exitCode;
  // The record stays the thread's through its thread-exit work, which may call the platform.
  TheReaper().returned.push_back(record);
  TheReaper().wake.notify_one();
}

ThreadObject* LookupThread(const HandleUse& use) {
  KernelObject* object = use.get();
  if (object && object->kind == ObjectKind::kThread) return static_cast<ThreadObject*>(object);
  SetLastError(ERROR_INVALID_HANDLE);
  return nullptr;
}

}  // namespace

HANDLE CreateThread(void*, DWORD, LPTHREAD_START_ROUTINE start, void* parameter,
                    DWORD creationFlags, DWORD* threadId) {
  if (!start) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  CurrentLocked(lock);
  if (KernelObjectFails(k)) return nullptr;
  ThreadRecord* record = NewThreadRecord();
  record->platformThread = true;
  record->participant = true;
  if (creationFlags & CREATE_SUSPENDED) {
    record->suspendCount = 1;
    record->blocked = true;
    record->kind = WaitKind::kSuspended;
  }
  auto* object = new ThreadObject;
  object->refs = 2;  // the handle and the running thread
  object->record = record;
  object->id = record->id;
  record->handle = object;
  k.threads[record->id] = record;
  HANDLE handle = AddHandle(object);
  if (!handle) {
    k.threads.erase(record->id);
    delete record;
    return nullptr;
  }
  try {
    Reaper& reaper = TheReaper();
    if (!reaper.started) {
      std::thread(ReapThreads).detach();
      reaper.started = true;
    }
    record->osThread = std::thread(ThreadMain, record, start, parameter);
  } catch (const std::system_error&) {
    k.threads.erase(record->id);
    delete record;
    object->refs = 1;
    lock.unlock();
    CloseHandle(handle);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  if (threadId) *threadId = object->id;
  return handle;
}

DWORD ResumeThread(HANDLE handle) {
  HandleUse use(handle);
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  CurrentLocked(lock);
  ThreadObject* object = LookupThread(use);
  if (!object) return 0xFFFFFFFF;
  ThreadRecord* record = object->record;
  if (!record || record->suspendCount == 0) return 0;
  DWORD previous = record->suspendCount--;
  if (record->suspendCount == 0) Release(record, WAIT_OBJECT_0);
  return previous;
}

BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode) {
  HandleUse use(handle);
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  ThreadObject* object = LookupThread(use);
  if (!object || !exitCode) {
    if (object) SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *exitCode = object->ended ? object->exitCode : STILL_ACTIVE;
  return TRUE;
}

DWORD GetCurrentThreadId() {
  ThreadRecord* self = CurrentOrNull();
  if (self && (self->participant || !VirtualMode())) return self->id;
  Lock lock(TheKernel().lock);
  return CurrentLocked(lock)->id;
}
