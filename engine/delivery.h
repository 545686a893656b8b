// Delivery and retry, on the DispatchThread: records that intake (engine/intake.h) put onto
// PendingQueue, and those parked on RetryQueue until the device holds the whole message, are
// opened again and handed to the DeliveryCallback of the listener that claims their key
// (listeners/listener_registry.h); the callback's removal is remembered in Consumed.
#pragma once

#include "engine/consumed_messages.h"
#include "engine/incoming_message.h"
#include "platform/mapi/mapi.h"

namespace tarnmail {

class NotificationEngine;

class RecordDelivery {
 public:
  // Works on the engine's session, both queues, the synchronisation state, the search timer
  // and the stop test.
  explicit RecordDelivery(NotificationEngine& engine) : engine_(engine) {}
  RecordDelivery(const RecordDelivery&) = delete;
  RecordDelivery& operator=(const RecordDelivery&) = delete;

  void DrainPendingQueue(ULONG count);
  void DrainRetryQueue();
  // TRUE: the caller frees the record; FALSE: RetryQueue owns it now.
  bool ProcessRecord(IncomingMessage* record, LONG answer, bool fromRetry);
  // One try of each failed removal that is due.
  void RetryFailedRemovals();
  // DeleteMessageFromStore removed the message on the calling thread.
  void NoteRemovedByApplication(const BYTE* entryId, ULONG entryIdSize, bool hard);

  // With PendingQueue's QueueMutex held: the record the DispatchThread works on is of the same
  // entry, so intake does not queue its message again meanwhile.
  bool IsInFlight(const IncomingMessage* record) const;

  // Messages consumed while the engine lives, never handed over again; their failed removals
  // are tried again on the DispatchThread at the retry pass's rhythm.
  ConsumedMessages Consumed;

 private:
  // TRUE when the listener took the message (answered 0, 1 or 2).
  bool DeliverRecord(IMessage* message, IncomingMessage* record);
  // Sets or clears InFlight under PendingQueue's QueueMutex.
  void MarkInFlight(IncomingMessage* record);
  void ClearInFlight();

  NotificationEngine& engine_;
  ULONG RetryPassCount = 0;  // retry passes skipped while the device synchronises
  // The record whose DeliveryCallback runs on the DispatchThread, or null; read on that thread
  // only, so that a removal the callback asks for learns the message's subject hash.
  const IncomingMessage* DeliveringRecord = nullptr;
  // Guarded by PendingQueue's QueueMutex; cleared before the record is freed.
  IncomingMessage* InFlight = nullptr;
};

}  // namespace tarnmail
