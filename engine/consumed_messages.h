// The messages an engine's listeners have consumed (a DeliveryCallback answered 1 or 2, or
// the application removed the message with DeleteMessageFromStore), so that no road hands
// one over again while the engine lives: a record made before the removal and dispatched
// after it, a search that finds a message whose removal failed, a record that opens the
// moved message in the wastebasket. A removal that failed is tried again, a bounded number of
// times, until it succeeds or the message is gone.
//
// Bounded: at most kCapacity messages are remembered; a new one takes the place of the oldest
// whose removal is settled (or of the oldest of all when every removal still waits). Entry
// ids are compared through the session, as the store wants; the subject hash of a message,
// when known, spares the comparison with every message of another subject.
#pragma once

#include <cstdint>

#include "platform/ce/kernel.h"
#include "platform/mapi/mapi.h"

namespace tarnmail {

class ConsumedMessages {
 public:
  static constexpr ULONG kCapacity = 256;
  // Tries of a failed removal, one every retry pass (2000 or 10000 ms): two minutes at least.
  static constexpr ULONG kRemovalAttempts = 60;

  ConsumedMessages();
  ~ConsumedMessages();
  ConsumedMessages(const ConsumedMessages&) = delete;
  ConsumedMessages& operator=(const ConsumedMessages&) = delete;

  // Remembers a consumed message by a copy of its entry id. hash is its SubjectHash, or 0
  // when unknown. removal is the result of the removal asked for (hard: for good, else into
  // the Wastebasket); a failed one is tried again by RetryRemovals. The same id (by its
  // bytes) is remembered once, and a later success settles its waiting removal. Without
  // memory for the copy nothing is remembered.
  void Remember(const BYTE* entryId, ULONG entryIdSize, ULONG hash, bool hard, HRESULT removal);
  // Whether the entry id names a remembered message: the same bytes, or the same entry by
  // the session's comparison (asked only of entries whose hash is unknown or equal).
  bool Contains(IMAPISession* session, const BYTE* entryId, ULONG entryIdSize, ULONG hash);
  // Contains, for a message a road found again. A removal that answered success may have
  // removed nothing (an entry that opened as no object): it is made once more, at the retry
  // rhythm; one given up after its tries stays given up.
  bool FoundAgain(IMAPISession* session, const BYTE* entryId, ULONG entryIdSize, ULONG hash);
  // Removals that failed and are still to be tried. Read without the lock, as a hint.
  bool RemovalsPending() const;
  // Milliseconds until the next waiting removal is due (0: due now), or INFINITE for none.
  DWORD NextRemovalDue(DWORD interval);
  // Tries once each removal whose last try lies at least interval ms back, through session,
  // while stop() is false. Runs no store call with the lock held.
  template <typename StopTest>
  void RetryRemovals(IMAPISession* session, DWORD interval, StopTest stop) {
    // The DispatchThread asks on every pass while a removal waits: when none is due, one look
    // under the lock spares taking it once for every slot.
    if (NextRemovalDue(interval) != 0) return;
    for (ULONG slot = 0; slot < kCapacity && !stop(); ++slot) RetryOne(session, slot, interval);
  }

 private:
  // What a lookup does not read: the id's copy and the state of its removal. The fields every
  // lookup walks over (tails_, hashes_, ages_, triesLeft_) lie apart, one array each, so that
  // a walk over all slots reads a few cache lines rather than every slot's whole entry.
  struct Entry {
    BYTE* entryId = nullptr;  // NewArray block; null: the slot is free
    ULONG entryIdSize = 0;
    DWORD lastTry = 0;  // GetTickCount of the last removal
    bool hard = false;
    bool gaveUp = false;  // every try failed
  };

  // The slot holding these very bytes (tail is theirs, TailOf), or kCapacity.
  ULONG FindBytesLocked(const BYTE* entryId, ULONG entryIdSize, ULONG tail) const;
  // The slot of the remembered message, or kCapacity.
  ULONG FindLocked(IMAPISession* session, const BYTE* entryId, ULONG entryIdSize, ULONG hash);
  // Where a new message goes: the first free slot, else the oldest whose removal is settled,
  // else the oldest of all. The slot is free, settled and the newest afterwards.
  ULONG PlaceLocked();
  void SetRemovalLocked(ULONG slot, bool hard, HRESULT removal);
  // Sets (or, with count -1, forgets) a slot's tail and hash in the counts.
  void CountKeysLocked(ULONG slot, int count);
  // Sets the tries left of the slot's removal, and moves it between settled_ and waiting_
  // when that makes it settled or waiting.
  void SetTriesLocked(ULONG slot, ULONG tries);
  void RetryOne(IMAPISession* session, ULONG slot, DWORD interval);

  CRITICAL_SECTION lock_;
  Entry entries_[kCapacity];
  ULONG tails_[kCapacity] = {};  // the id's last (up to) eight bytes, folded (TailOf)
  ULONG hashes_[kCapacity] = {};
  // A stamp new for each message remembered, by which a retry tells its slot was taken again;
  // 0 exactly when entryId is null, so that walks tell free slots without reading entries_.
  ULONG ages_[kCapacity] = {};
  ULONG triesLeft_[kCapacity] = {};  // 0: the removal is settled (done, gone, or given up)
  ULONG nextAge_ = 1;
  // How many slots in use hold each tail and each known hash, counted by bucket (BucketOf),
  // and how many hold an unknown hash: a lookup whose counts are 0 needs no walk at all. With
  // 16 buckets per slot, a lookup of a message not held walks in about one case out of 16.
  static constexpr ULONG kBucketBits = 12;
  static constexpr ULONG kBuckets = 1u << kBucketBits;
  // Entry ids' tails and subject hashes need not vary in their low bits: the product's top
  // bits mix all of them.
  static ULONG BucketOf(ULONG value) {
    return static_cast<ULONG>(static_cast<std::uint32_t>(value) * 0x9E3779B1u) >>
           (32 - kBucketBits);
  }
  std::uint16_t tailCounts_[kBuckets] = {};
  std::uint16_t hashCounts_[kBuckets] = {};
  ULONG unknownHashes_ = 0;
  // Slots in the order their messages were remembered, oldest first, linked through the slot
  // numbers (kCapacity ends a list), so that a slot leaves or joins one without a walk.
  struct Order {
    void Append(ULONG slot) { InsertAfter(tail, slot); }
    // after == kCapacity: at the head.
    void InsertAfter(ULONG after, ULONG slot);
    void Unlink(ULONG slot);
    ULONG head = kCapacity;
    ULONG tail = kCapacity;
    ULONG prev[kCapacity] = {};
    ULONG next[kCapacity] = {};
  };
  // Every slot in use, and among them those whose removal is settled: the place of a new
  // message is the head of one of the two, however many removals wait before it. The others,
  // whose removal waits, are in waiting_, so that the next one due is found without a walk
  // over every slot.
  Order all_;
  Order settled_;
  Order waiting_;
  ULONG used_ = 0;
  volatile LONG pending_ = 0;  // entries whose triesLeft is not 0
};

}  // namespace tarnmail
