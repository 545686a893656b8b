#include "engine/consumed_messages.h"

#include <cstdint>
#include <cstring>

#include "content/message_removal.h"
#include "frame/allocation.h"
#include "store/lock_guard.h"

namespace tarnmail {
namespace {

// Entry ids of one store share their leading bytes and differ towards the end, where the
// object's own number lies: up to eight bytes of the end, folded into 32 bits and kept apart
// from the copies, turn away the hundreds of other messages without reading their copies. 32
// bits, as the processor compares several of them at once.
ULONG TailOf(const BYTE* id, ULONG size) {
  std::uint64_t tail = 0;
  const ULONG n = size < sizeof tail ? size : static_cast<ULONG>(sizeof tail);
  std::memcpy(&tail, id + size - n, n);
  return static_cast<ULONG>(tail ^ (tail >> 32));
}

}  // namespace

ConsumedMessages::ConsumedMessages() {
  InitializeCriticalSection(&lock_);
}

ConsumedMessages::~ConsumedMessages() {
  for (Entry& entry : entries_) DeleteArray(entry.entryId);
  DeleteCriticalSection(&lock_);
}

ULONG ConsumedMessages::FindBytesLocked(const BYTE* entryId, ULONG entryIdSize, ULONG tail) const {
  // Most lookups find nothing: a first walk without an early exit, which the compiler does a
  // few slots at a time, tells whether any tail matches at all.
  ULONG any = 0;
  for (ULONG slot = 0; slot < kCapacity; ++slot) any |= tails_[slot] == tail ? 1u : 0u;
  if (any == 0) return kCapacity;
  for (ULONG slot = 0; slot < kCapacity; ++slot) {
    if (tails_[slot] != tail || ages_[slot] == 0) continue;
    const Entry& entry = entries_[slot];
    if (entry.entryIdSize == entryIdSize && std::memcmp(entry.entryId, entryId, entryIdSize) == 0) {
      return slot;
    }
  }
  return kCapacity;
}

ULONG ConsumedMessages::PlaceLocked() {
  if (used_ < kCapacity) {
    // Slots are freed only to be taken again at once: the free ones are the never used.
    order_[used_] = used_;
    return used_++;
  }
  auto at = [this](ULONG i) -> ULONG& { return order_[(first_ + i) % kCapacity]; };
  ULONG position = 0;  // the oldest of all, when every removal still waits
  for (ULONG i = 0; i < used_; ++i) {
    if (triesLeft_[at(i)] == 0) {
      position = i;
      break;
    }
  }
  const ULONG slot = at(position);
  // The slot holds the newest message from now on: the oldest is passed by turning the ring,
  // any other moved to its end.
  if (position == 0) {
    first_ = (first_ + 1) % kCapacity;
  } else {
    for (ULONG i = position; i + 1 < used_; ++i) at(i) = at(i + 1);
    at(used_ - 1) = slot;
  }
  EvictLocked(slot);
  return slot;
}

void ConsumedMessages::EvictLocked(ULONG slot) {
  if (triesLeft_[slot] != 0) InterlockedDecrement(&pending_);
  DeleteArray(entries_[slot].entryId);
  entries_[slot] = Entry{};
  tails_[slot] = 0;
  hashes_[slot] = 0;
  ages_[slot] = 0;
  triesLeft_[slot] = 0;
}

void ConsumedMessages::SetRemovalLocked(ULONG slot, bool hard, HRESULT removal) {
  Entry& entry = entries_[slot];
  const bool waited = triesLeft_[slot] != 0;
  entry.hard = hard;
  entry.lastTry = GetTickCount();
  triesLeft_[slot] = FAILED(removal) ? kRemovalAttempts : 0;
  if (waited != (triesLeft_[slot] != 0)) {
    waited ? InterlockedDecrement(&pending_) : InterlockedIncrement(&pending_);
  }
}

void ConsumedMessages::Remember(const BYTE* entryId, ULONG entryIdSize, ULONG hash, bool hard,
                                HRESULT removal) {
  if (entryId == nullptr || entryIdSize == 0) return;
  const ULONG tail = TailOf(entryId, entryIdSize);
  LockGuard guard(&lock_);
  const ULONG known = FindBytesLocked(entryId, entryIdSize, tail);
  if (known != kCapacity) {
    if (hashes_[known] == 0) hashes_[known] = hash;
    // A removal that succeeded settles one still waiting; a failure after a success (a
    // second removal of a message already gone) has nothing left to remove.
    if (SUCCEEDED(removal) && triesLeft_[known] != 0) SetRemovalLocked(known, hard, removal);
    return;
  }
  BYTE* copy = NewArray<BYTE>(entryIdSize);
  if (copy == nullptr) return;
  std::memcpy(copy, entryId, entryIdSize);
  const ULONG slot = PlaceLocked();
  Entry& entry = entries_[slot];
  entry.entryId = copy;
  entry.entryIdSize = entryIdSize;
  tails_[slot] = tail;
  hashes_[slot] = hash;
  ages_[slot] = nextAge_;
  if (++nextAge_ == 0) nextAge_ = 1;  // 0 marks a free slot
  SetRemovalLocked(slot, hard, removal);
}

ULONG ConsumedMessages::FindLocked(IMAPISession* session, const BYTE* entryId, ULONG entryIdSize,
                                   ULONG hash) {
  if (entryId == nullptr || entryIdSize == 0) return kCapacity;
  const ULONG same = FindBytesLocked(entryId, entryIdSize, TailOf(entryId, entryIdSize));
  if (same != kCapacity || session == nullptr) return same;
  // Different bytes may still name the same entry; only the session can tell. A comparison
  // that fails tells nothing. Mostly no message of the same or of an unknown subject is held,
  // which a walk without an early exit tells at little cost.
  if (hash != 0) {
    ULONG any = 0;
    for (ULONG slot = 0; slot < kCapacity; ++slot) {
      const ULONG held = hashes_[slot];
      any |= (ages_[slot] != 0 ? 1u : 0u) & (held == 0 || held == hash ? 1u : 0u);
    }
    if (any == 0) return kCapacity;
  }
  for (ULONG slot = 0; slot < kCapacity; ++slot) {
    const ULONG held = hashes_[slot];
    if (ages_[slot] == 0 || (held != 0 && hash != 0 && held != hash)) continue;
    const Entry& entry = entries_[slot];
    ULONG answer = 0;
    if (SUCCEEDED(session->CompareEntryIDs(entry.entryIdSize, entry.entryId, entryIdSize, entryId,
                                           0, &answer)) &&
        answer == 1) {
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
  if (triesLeft_[slot] == 0 && !entries_[slot].gaveUp) {
    triesLeft_[slot] = kRemovalAttempts;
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
  for (ULONG slot = 0; slot < kCapacity; ++slot) {
    if (ages_[slot] == 0 || triesLeft_[slot] == 0) continue;
    const DWORD spent = now - entries_[slot].lastTry;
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
    const Entry& entry = entries_[slot];
    if (ages_[slot] == 0 || triesLeft_[slot] == 0) return;
    if (GetTickCount() - entry.lastTry < interval) return;
    // The removal runs without the lock (it takes StoreWriteMutex, which a thread may hold
    // when it remembers a message), on a copy the slot's reuse cannot free.
    copy = NewArray<BYTE>(entry.entryIdSize);
    if (copy == nullptr) return;
    std::memcpy(copy, entry.entryId, entry.entryIdSize);
    size = entry.entryIdSize;
    age = ages_[slot];
    hard = entry.hard;
  }
  const HRESULT hr = RemoveMessage(session, copy, size, hard);
  DeleteArray(copy);
  LockGuard guard(&lock_);
  if (ages_[slot] != age || triesLeft_[slot] == 0) return;
  Entry& entry = entries_[slot];
  entry.lastTry = GetTickCount();
  if (SUCCEEDED(hr) || --triesLeft_[slot] == 0) {
    entry.gaveUp = FAILED(hr);
    triesLeft_[slot] = 0;
    InterlockedDecrement(&pending_);
  }
}

}  // namespace tarnmail
