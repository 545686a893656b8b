#include "engine/record_queue.h"

#include "store/lock_guard.h"

namespace tarnmail {
namespace {

// Close runs on the thread that stops the engine, possibly under TransportLock, while the
// retry pass may hold QueueMutex across a listener callback that waits for TransportLock: the
// wait is bounded so that such a stop cannot hang. Closed alone already refuses every
// operation; the mutex only lets Close forget the records cleanly.
constexpr DWORD kCloseWaitMs = 30000;

ULONG ReadWord(const volatile ULONG* word) {
  return static_cast<ULONG>(InterlockedRead(reinterpret_cast<const volatile LONG*>(word)));
}

void WriteWord(volatile ULONG* word, ULONG value) {
  InterlockedExchange(reinterpret_cast<volatile LONG*>(word), static_cast<LONG>(value));
}

}  // namespace

RecordQueue::RecordQueue(IncomingMessage** slots, ULONG capacity)
    : QueueMutex(CreateMutexW(nullptr, FALSE, nullptr)),
      NotEmptyEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      Slots(slots),
      Capacity(slots == nullptr ? 0 : capacity),
      Size(0),
      Head(0),
      Tail(0),
      Closed(0) {}

RecordQueue::~RecordQueue() {
  Close();
  if (NotEmptyEvent != nullptr) CloseHandle(NotEmptyEvent);
  if (QueueMutex != nullptr) CloseHandle(QueueMutex);
  NotEmptyEvent = nullptr;
  QueueMutex = nullptr;
}

bool RecordQueue::Push(IncomingMessage* record) {
  LockGuard guard(QueueMutex, LockGuard::kMutex);
  const ULONG size = Size;
  if (IsClosed() || size == Capacity) return false;
  Slots[Tail] = record;
  Tail = (Tail + 1) % Capacity;
  WriteWord(&Size, size + 1);
  if (size == 0) SetEvent(NotEmptyEvent);
  return true;
}

bool RecordQueue::Pop(IncomingMessage** record) {
  LockGuard guard(QueueMutex, LockGuard::kMutex);
  const ULONG size = Size;
  if (IsClosed() || size == 0) {
    *record = nullptr;
    return false;
  }
  *record = Slots[Head];
  Slots[Head] = nullptr;  // a cleared slot holds no record (see the header)
  Head = (Head + 1) % Capacity;
  WriteWord(&Size, size - 1);
  if (size == 1) ResetEvent(NotEmptyEvent);
  return true;
}

bool RecordQueue::Contains(const IncomingMessage* probe, RecordComparison compare) {
  LockGuard guard(QueueMutex, LockGuard::kMutex);
  if (IsClosed() || Size == 0 || compare == nullptr) return false;
  ULONG index = Head;
  for (ULONG i = 0; i < Size; ++i) {
    if (compare(Slots[index], probe) != 0) return true;
    index = (index + 1) % Capacity;
  }
  return false;
}

bool RecordQueue::Contains(const IncomingMessage* probe, RecordMatch match, void* context) {
  LockGuard guard(QueueMutex, LockGuard::kMutex);
  if (IsClosed() || Size == 0 || match == nullptr) return false;
  ULONG index = Head;
  for (ULONG i = 0; i < Size; ++i) {
    if (match(Slots[index], probe, context) != 0) return true;
    index = (index + 1) % Capacity;
  }
  return false;
}

void RecordQueue::Close() {
  if (InterlockedExchange(&Closed, 1) != 0) return;
  // Before the mutex: waiters wake and lock-free readers stop at once, even while another
  // thread holds QueueMutex for a long delivery.
  if (NotEmptyEvent != nullptr) SetEvent(NotEmptyEvent);
  if (QueueMutex == nullptr) return;
  const DWORD wait = WaitForSingleObject(QueueMutex, kCloseWaitMs);
  if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) return;
  WriteWord(&Capacity, 0);
  WriteWord(&Size, 0);
  Head = 0;
  Tail = 0;
  ReleaseMutex(QueueMutex);
}

ULONG RecordQueue::SizeHint() const {
  return ReadWord(&Size);
}

ULONG RecordQueue::CapacityHint() const {
  return ReadWord(&Capacity);
}

bool RecordQueue::IsClosed() const {
  return InterlockedRead(&Closed) != 0;
}

}  // namespace tarnmail
