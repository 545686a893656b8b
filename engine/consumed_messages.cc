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
  // Most lookups find nothing, which the count of the tail's bucket mostly tells at once, and
  // else a walk without an early exit, which the compiler does a few slots at a time.
  if (tailCounts_[BucketOf(tail)] == 0) return kCapacity;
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

void ConsumedMessages::Order::InsertAfter(ULONG after, ULONG slot) {
  const ULONG before = after == kCapacity ? head : next[after];
  prev[slot] = after;
  next[slot] = before;
  (after == kCapacity ? head : next[after]) = slot;
  (before == kCapacity ? tail : prev[before]) = slot;
}

void ConsumedMessages::Order::Unlink(ULONG slot) {
  const ULONG before = prev[slot];
  const ULONG after = next[slot];
  (before == kCapacity ? head : next[before]) = after;
  (after == kCapacity ? tail : prev[after]) = before;
}

ULONG ConsumedMessages::PlaceLocked() {
  ULONG slot = used_;
  if (used_ < kCapacity) {
    ++used_;  // slots are freed only to be taken again at once: the free ones are the never used
  } else {
    slot = settled_.head != kCapacity ? settled_.head : all_.head;
    all_.Unlink(slot);
    if (triesLeft_[slot] == 0) {
      settled_.Unlink(slot);
    } else {
      waiting_.Unlink(slot);
      InterlockedDecrement(&pending_);
    }
    DeleteArray(entries_[slot].entryId);
    entries_[slot] = Entry{};
    CountKeysLocked(slot, -1);
    tails_[slot] = 0;
    hashes_[slot] = 0;
    ages_[slot] = 0;
    triesLeft_[slot] = 0;
  }
  all_.Append(slot);
  settled_.Append(slot);
  return slot;
}

void ConsumedMessages::CountKeysLocked(ULONG slot, int count) {
  const auto add = [count](std::uint16_t& bucket) {
    bucket = static_cast<std::uint16_t>(bucket + count);
  };
  add(tailCounts_[BucketOf(tails_[slot])]);
  if (hashes_[slot] != 0) {
    add(hashCounts_[BucketOf(hashes_[slot])]);
  } else {
    unknownHashes_ = count > 0 ? unknownHashes_ + 1 : unknownHashes_ - 1;
  }
}

void ConsumedMessages::SetTriesLocked(ULONG slot, ULONG tries) {
  const bool waited = triesLeft_[slot] != 0;
  triesLeft_[slot] = tries;
  if (waited == (tries != 0)) return;
  if (!waited) {
    settled_.Unlink(slot);
    waiting_.Append(slot);
    InterlockedIncrement(&pending_);
    return;
  }
  waiting_.Unlink(slot);
  // Back among the settled, after the newest settled one older than it: mostly a few steps,
  // and only when a waiting removal ends.
  ULONG older = all_.prev[slot];
  while (older != kCapacity && triesLeft_[older] != 0) older = all_.prev[older];
  settled_.InsertAfter(older, slot);
  InterlockedDecrement(&pending_);
}

void ConsumedMessages::SetRemovalLocked(ULONG slot, bool hard, HRESULT removal) {
  Entry& entry = entries_[slot];
  entry.hard = hard;
  entry.lastTry = GetTickCount();
  SetTriesLocked(slot, FAILED(removal) ? kRemovalAttempts : 0);
}

void ConsumedMessages::Remember(const BYTE* entryId, ULONG entryIdSize, ULONG hash, bool hard,
                                HRESULT removal) {
  if (entryId == nullptr || entryIdSize == 0) return;
  const ULONG tail = TailOf(entryId, entryIdSize);
  LockGuard guard(&lock_);
  const ULONG known = FindBytesLocked(entryId, entryIdSize, tail);
  if (known != kCapacity) {
    if (hashes_[known] == 0 && hash != 0) {
      CountKeysLocked(known, -1);
      hashes_[known] = hash;
      CountKeysLocked(known, 1);
    }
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
  CountKeysLocked(slot, 1);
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
  // which the counts mostly tell without a walk, and else a walk without an early exit.
  if (hash != 0) {
    if (unknownHashes_ == 0 && hashCounts_[BucketOf(hash)] == 0) return kCapacity;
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
  if (triesLeft_[slot] == 0 && !entries_[slot].gaveUp) SetTriesLocked(slot, kRemovalAttempts);
  return true;
}

bool ConsumedMessages::RemovalsPending() const {
  return InterlockedRead(&pending_) != 0;
}

DWORD ConsumedMessages::NextRemovalDue(DWORD interval) {
  LockGuard guard(&lock_);
  DWORD next = INFINITE;
  const DWORD now = GetTickCount();
  for (ULONG slot = waiting_.head; slot != kCapacity; slot = waiting_.next[slot]) {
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
  if (SUCCEEDED(hr) || triesLeft_[slot] == 1) {
    entry.gaveUp = FAILED(hr);
    SetTriesLocked(slot, 0);
  } else {
    --triesLeft_[slot];
  }
}

}  // namespace tarnmail
