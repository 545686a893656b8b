// Threads: created running or suspended, counted by the virtual clock from creation, their
// handle signalled when they end.
#include <system_error>
#include <thread>

#include "platform/ce/kernel_objects.h"

using namespace ce::internal;

namespace {

void ThreadMain(ThreadRecord* record, LPTHREAD_START_ROUTINE start, void* parameter) {
  SetCurrentRecord(record);
  Kernel& k = TheKernel();
  {
    Lock lock(k.lock);
    if (record->blocked) WaitReleased(lock, record);  // created suspended
  }
  DWORD exitCode = start(parameter);
  Lock lock(k.lock);
  ThreadObject* object = record->handle;
  RetireThread(lock, record);
  object->ended = true;
  object->exitCode = exitCode;
  object->record = nullptr;
  ReleaseAll(object, WAIT_OBJECT_0);
  Unref(object);
  CheckClock(lock);
  FlushReports(lock);
  lock.unlock();
  SetCurrentRecord(nullptr);
  delete record;
}

ThreadObject* LookupThread(HANDLE handle) {
  KernelObject* object = LookupHandle(handle);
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
  try {
    std::thread(ThreadMain, record, start, parameter).detach();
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
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  CurrentLocked(lock);
  ThreadObject* object = LookupThread(handle);
  if (!object) return 0xFFFFFFFF;
  ThreadRecord* record = object->record;
  if (!record || record->suspendCount == 0) return 0;
  DWORD previous = record->suspendCount--;
  if (record->suspendCount == 0) Release(record, WAIT_OBJECT_0);
  return previous;
}

BOOL GetExitCodeThread(HANDLE handle, DWORD* exitCode) {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  ThreadObject* object = LookupThread(handle);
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
