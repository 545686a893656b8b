// Thread message queues: created on first use, emptied when their thread ends.
#include "platform/ce/messages.h"

#include "platform/ce/kernel.h"
#include "platform/ce/scheduler.h"
#include "platform/ce/window_table.h"

using namespace ce::internal;

namespace {

// A queue that nobody drains stops accepting instead of growing without end.
inline constexpr std::size_t kQueueLimit = 10000;

// The caller must hold the kernel lock, since the queue belongs to a record that other threads
// post to.
MessageQueue* QueueOf(ThreadRecord* record) {
  if (!record->queue) record->queue = std::make_unique<MessageQueue>();
  return record->queue.get();
}

// Shared end of all the posting functions, called with the kernel lock held. With the limit at
// 10000, the 10000th waiting message is still accepted and the next one is refused until the owner
// takes something out.
BOOL PostTo(ThreadRecord* record, HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  MessageQueue* queue = QueueOf(record);
  if (queue->messages.size() >= kQueueLimit) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  queue->messages.push_back({window, message, wParam, lParam, TickCountNow()});
  // The message is stored before the owner is released, so the owner finds it on waking. An owner
  // blocked on anything other than this queue is left alone and sees the message at its next
  // GetMessageW or PeekMessageW.
  if (record->blocked && record->target == queue) Release(record, WAIT_OBJECT_0);
  return TRUE;
}

// True means the call must be refused, and the last error is then already set. A null msg
// short-circuits this test in the callers, which is why they set the error themselves.
bool FiltersGiven(HWND window, UINT filterMin, UINT filterMax) {
  if (!window && filterMin == 0 && filterMax == 0) return false;
  SetLastError(ERROR_INVALID_PARAMETER);
  return true;
}

}  // namespace

BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax) {
  if (!msg || FiltersGiven(window, filterMin, filterMax)) {
    if (!msg) SetLastError(ERROR_INVALID_PARAMETER);
    return -1;
  }
  Lock lock(TheKernel().lock);
  ThreadRecord* self = CurrentLocked(lock);
  MessageQueue* queue = QueueOf(self);
  // The queue is tested again after every wait instead of trusting the wake-up. The final true
  // lets the scheduler end this wait with WAIT_FAILED when it finds a deadlock, which becomes -1
  // here.
  while (queue->messages.empty()) {
    if (Block(lock, self, WaitKind::kMessageQueue, queue, queue, kNoDeadline, true) ==
        WAIT_FAILED) {
      SetLastError(ERROR_POSSIBLE_DEADLOCK);
      return -1;
    }
  }
  *msg = queue->messages.front();
  queue->messages.pop_front();
  // WM_QUIT is taken out in posting order like any other message, so what was posted before it is
  // delivered first.
  return msg->message == WM_QUIT ? 0 : 1;
}

BOOL PeekMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags) {
  if (!msg || FiltersGiven(window, filterMin, filterMax)) {
    if (!msg) SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Lock lock(TheKernel().lock);
  // The queue is created even when there is nothing to read, so a peek is enough to make a thread
  // able to receive PostThreadMessageW.
  MessageQueue* queue = QueueOf(CurrentLocked(lock));
  if (queue->messages.empty()) return FALSE;
  *msg = queue->messages.front();
  if (removeFlags & PM_REMOVE) queue->messages.pop_front();
  return TRUE;
}

// No keyboard input reaches these queues, so there is never anything to translate.
BOOL TranslateMessage(const MSG*) {
  return FALSE;
}

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  // Called for its effect: a calling thread the kernel doesn't know yet gets its record here.
  CurrentLocked(lock);
  auto it = k.threads.find(threadId);
  // A platform thread may be posted to before it has asked for its queue; a thread that
  // never had one cannot receive.
  if (it == k.threads.end() || (!it->second->queue && !it->second->platformThread)) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  return PostTo(it->second, nullptr, message, wParam, lParam);
}

BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Kernel& k = TheKernel();
  Lock lock(k.lock);
  ThreadRecord* self = CurrentLocked(lock);
  // Without a window the message goes to the caller's own queue, and DispatchMessageW will later
  // ignore it.
  if (!window) return PostTo(self, nullptr, message, wParam, lParam);
  DWORD owner = WindowOwner(window);
  auto it = k.threads.find(owner);
  if (owner == 0 || it == k.threads.end()) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  return PostTo(it->second, window, message, wParam, lParam);
}

// The exit code travels in wParam of the WM_QUIT message.
void PostQuitMessage(int exitCode) {
  Lock lock(TheKernel().lock);
  PostTo(CurrentLocked(lock), nullptr, WM_QUIT, static_cast<WPARAM>(exitCode), 0);
}

LRESULT DispatchMessageW(const MSG* msg) {
  if (!msg || !msg->hwnd) return 0;
  WNDPROC procedure;
  {
    // The lock covers only the lookup. The procedure runs without it because it may post messages
    // or wait, and those calls take the same non-recursive lock.
    Lock lock(TheKernel().lock);
    procedure = WindowProcedure(msg->hwnd);
  }
  if (!procedure) return 0;
  return procedure(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}
