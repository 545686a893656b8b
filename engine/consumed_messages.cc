#include "engine/consumed_messages.h"

#include <cstdint>
#include <cstring>

#include "content/message_removal.h"
#include "frame/allocation.h"
#include "store/lock_guard.h"

namespace tarnmail {
namespace {

// Entry ids of one store share their leading bytes and differ towards the end, where the
// object's own number lies: up to eight bytes of the end, kept in the slot itself, turn away
// the hundreds of other messages without reading their copies.
std::uint64_t TailOf(const BYTE* id, ULONG size) {
  std::uint64_t tail = 0;
  const ULONG n = size < sizeof tail ? size : static_cast<ULONG>(sizeof tail);
  std::memcpy(&tail, id + size - n, n);
  return tail;
}

}  // namespace

ConsumedMessages::ConsumedMessages() {
  InitializeCriticalSection(&lock_);
}

ConsumedMessages::~ConsumedMessages() {
  for (Entry& entry : entries_) DeleteArray(entry.entryId);
  DeleteCriticalSection(&lock_);
}

bool ConsumedMessages::SameBytesLocked(const Entry& entry, const BYTE* entryId, ULONG entryIdSize,
                                       std::uint64_t tail) {
  return entry.entryId != nullptr && entry.entryIdSize == entryIdSize && entry.tail == tail &&
         std::memcmp(entry.entryId, entryId, entryIdSize) == 0;
}

void ConsumedMessages::EvictLocked(ULONG slot) {
  Entry& entry = entries_[slot];
  if (entry.triesLeft != 0) InterlockedDecrement(&pending_);
  DeleteArray(entry.entryId);
  entry = Entry{};
}

void ConsumedMessages::SetRemovalLocked(Entry& entry, bool hard, HRESULT removal) {
  const bool waited = entry.triesLeft != 0;
  entry.hard = hard;
  entry.lastTry = GetTickCount();
  entry.triesLeft = FAILED(removal) ? kRemovalAttempts : 0;
  if (waited != (entry.triesLeft != 0)) {
    waited ? InterlockedDecrement(&pending_) : InterlockedIncrement(&pending_);
  }
}

void ConsumedMessages::Remember(const BYTE* entryId, ULONG entryIdSize, ULONG hash, bool hard,
                                HRESULT removal) {
  if (entryId == nullptr || entryIdSize == 0) return;
  const std::uint64_t tail = TailOf(entryId, entryIdSize);
  LockGuard guard(&lock_);
  // One walk finds the message or, for a new one, its place: the first free slot, else the
  // oldest whose removal is settled, else the oldest of all.
  ULONG freeSlot = kCapacity;
  ULONG oldest = kCapacity;
  ULONG oldestSettled = kCapacity;
  for (ULONG slot = 0; slot < kCapacity; ++slot) {
    Entry& entry = entries_[slot];
    if (entry.entryId == nullptr) {
      if (freeSlot == kCapacity) freeSlot = slot;
      continue;
    }
    if (SameBytesLocked(entry, entryId, entryIdSize, tail)) {
      if (entry.hash == 0) entry.hash = hash;
      // A removal that succeeded settles one still waiting; a failure after a success (a
      // second removal of a message already gone) has nothing left to remove.
      if (SUCCEEDED(removal) && entry.triesLeft != 0) SetRemovalLocked(entry, hard, removal);
      return;
    }
    if (oldest == kCapacity || entry.age < entries_[oldest].age) oldest = slot;
    if (entry.triesLeft == 0 &&
        (oldestSettled == kCapacity || entry.age < entries_[oldestSettled].age)) {
      oldestSettled = slot;
    }
  }
  BYTE* copy = NewArray<BYTE>(entryIdSize);
  if (copy == nullptr) return;
  std::memcpy(copy, entryId, entryIdSize);
  ULONG slot = freeSlot;
  if (slot == kCapacity) {
    slot = oldestSettled != kCapacity ? oldestSettled : oldest;
    EvictLocked(slot);
  }
  Entry& entry = entries_[slot];
  entry.entryId = copy;
  entry.entryIdSize = entryIdSize;
  entry.tail = tail;
  entry.hash = hash;
  entry.age = nextAge_++;
  SetRemovalLocked(entry, hard, removal);
}

ULONG ConsumedMessages::FindLocked(IMAPISession* session, const BYTE* entryId, ULONG entryIdSize,
                                   ULONG hash) {
  if (entryId == nullptr || entryIdSize == 0) return kCapacity;
  const std::uint64_t tail = TailOf(entryId, entryIdSize);
  for (ULONG slot = 0; slot < kCapacity; ++slot) {
    const Entry& entry = entries_[slot];
    if (entry.entryId == nullptr) continue;
    if (SameBytesLocked(entry, entryId, entryIdSize, tail)) return slot;
  }
  if (session == nullptr) return kCapacity;
  // Different bytes may still name the same entry; only the session can tell. A comparison
  // that fails tells nothing.
  for (ULONG slot = 0; slot < kCapacity; ++slot) {
    const Entry& entry = entries_[slot];
    if (entry.entryId == nullptr || (entry.hash != 0 && hash != 0 && entry.hash != hash)) continue;
    ULONG same = 0;
    if (SUCCEEDED(session->CompareEntryIDs(entry.entryIdSize, entry.entryId, entryIdSize, entryId,
                                           0, &same)) &&
        same == 1) {
      return slot;
    }
  }
  return kCapacity;
}

bool ConsumedMessages::Contains(IMAPISession* session, const BYTE* entryId, ULONG entryIdSize,
                                ULONG hash) {
  LockGuard guard(&lock_);
  return FindLocked(session, entryId, entryIdSize, hash) != kCapacity;
}

bool ConsumedMessages::FoundAgain(IMAPISession* session, const BYTE* entryId, ULONG entryIdSize,
                                  ULONG hash) {
  LockGuard guard(&lock_);
  const ULONG slot = FindLocked(session, entryId, entryIdSize, hash);
  if (slot == kCapacity) return false;
  Entry& entry = entries_[slot];
  if (entry.triesLeft == 0 && !entry.gaveUp) {
    entry.triesLeft = kRemovalAttempts;
    InterlockedIncrement(&pending_);
  }
  return true;
}

bool ConsumedMessages::RemovalsPending() const {
  return InterlockedRead(&pending_) != 0;
}

DWORD ConsumedMessages::NextRemovalDue(DWORD interval) {
  LockGuard guard(&lock_);
  DWORD next = INFINITE;
  const DWORD now = GetTickCount();
  for (const Entry& entry : entries_) {
    if (entry.entryId == nullptr || entry.triesLeft == 0) continue;
    const DWORD spent = now - entry.lastTry;
    const DWORD left = spent >= interval ? 0 : interval - spent;
    if (left < next) next = left;
  }
  return next;
}

void ConsumedMessages::RetryOne(IMAPISession* session, ULONG slot, DWORD interval) {
  BYTE* copy = nullptr;
  ULONG size = 0;
  ULONG age = 0;
  bool hard = false;
  {
    LockGuard guard(&lock_);
    Entry& entry = entries_[slot];
    if (entry.entryId == nullptr || entry.triesLeft == 0) return;
    if (GetTickCount() - entry.lastTry < interval) return;
    // The removal runs without the lock (it takes StoreWriteMutex, which a thread may hold
    // when it remembers a message), on a copy the slot's reuse cannot free.
    copy = NewArray<BYTE>(entry.entryIdSize);
    if (copy == nullptr) return;
    std::memcpy(copy, entry.entryId, entry.entryIdSize);
    size = entry.entryIdSize;
    age = entry.age;
    hard = entry.hard;
  }
  const HRESULT hr = RemoveMessage(session, copy, size, hard);
  DeleteArray(copy);
  LockGuard guard(&lock_);
  Entry& entry = entries_[slot];
  if (entry.entryId == nullptr || entry.age != age || entry.triesLeft == 0) return;
  entry.lastTry = GetTickCount();
  if (SUCCEEDED(hr) || --entry.triesLeft == 0) {
    entry.gaveUp = FAILED(hr);
    entry.triesLeft = 0;
    InterlockedDecrement(&pending_);
  }
}

}  // namespace tarnmail
