// A fixed-capacity FIFO of IncomingMessage pointers over slots its owner supplies, safe from
// several threads, with a manual-reset event that is signalled while it holds records.
#pragma once

#include "engine/incoming_message.h"
#include "platform/ce/kernel.h"

namespace tarnmail {

// Held record first, probe second; non-zero when both denote the same message.
using RecordComparison = LONG (*)(const IncomingMessage* held, const IncomingMessage* probe);
// The same with the caller's context, for a comparison that needs more than the two records.
using RecordMatch = LONG (*)(const IncomingMessage* held, const IncomingMessage* probe,
                             void* context);

// The queue never frees a record: whoever pops one owns it, and a refused Push leaves it with
// the caller. Pop clears the slot it empties, so the owner of the slot array can find (and
// free) the records a closed queue still held by walking the array once nobody pushes or pops.
struct RecordQueue {
  RecordQueue(IncomingMessage** slots, ULONG capacity);
  ~RecordQueue();
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;

  // False when closed or full; the queue is then unchanged.
  bool Push(IncomingMessage* record);
  // False and null when closed or empty.
  bool Pop(IncomingMessage** record);
  // Walks the held records, oldest first, with QueueMutex held; false when closed or empty
  // without calling compare.
  bool Contains(const IncomingMessage* probe, RecordComparison compare);
  bool Contains(const IncomingMessage* probe, RecordMatch match, void* context);
  // Wakes the waiters and refuses everything from now on; forgets the held records.
  void Close();

  // Lock-free hints for the owner: a stale answer costs one empty Pop or one extra wait.
  ULONG SizeHint() const;
  ULONG CapacityHint() const;
  bool IsClosed() const;

  HANDLE QueueMutex;        // recursive; guards the fields below
  HANDLE NotEmptyEvent;     // manual-reset: set while records are held and once closed
  IncomingMessage** Slots;  // the owner's, at least Capacity long
  volatile ULONG Capacity;
  volatile ULONG Size;
  ULONG Head;            // oldest record
  ULONG Tail;            // slot the next Push writes
  volatile LONG Closed;  // 1 once Close has run
};

}  // namespace tarnmail
