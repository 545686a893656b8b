// Intake: which messages of the store are incoming transport messages, and the records that
// put them onto the engine's PendingQueue, from where delivery (engine/delivery.h) takes them.
// The notification road (OnNotify, on the AdviseThread inside its dispatch) opens, tests and
// marks one message; the search road (SearchFolders, on the SearchThread) reads the folders'
// contents tables and opens nothing.
#pragma once

#include "engine/incoming_message.h"
#include "platform/mapi/mapi.h"

namespace tarnmail {

class NotificationEngine;

class MessageIntake {
 public:
  // Works on the engine's session, its PendingQueue, its search timer and its stop test, and
  // asks delivery about the record in flight.
  explicit MessageIntake(NotificationEngine& engine) : engine_(engine) {}
  MessageIntake(const MessageIntake&) = delete;
  MessageIntake& operator=(const MessageIntake&) = delete;

  // The engine's OnNotify: only the first notification of a batch is examined, and a batch of
  // several brings an immediate search for the rest (asked for once the AdviseThread's dispatch
  // has returned, see ScheduleDeferredSearch). Always 0.
  ULONG OnNotify(ULONG count, NOTIFICATION* notifications);
  void QualifyMessage(ULONG entryIdSize, const BYTE* entryId, ULONG parentIdSize,
                      const BYTE* parentId, BOOL checkOutgoing);
  HRESULT SearchFolders();
  HRESULT ScanFolder(IMAPIFolder* folder);

  // The AdviseThread around each dispatch: while it holds StoreWriteMutex intake only copies
  // the one qualified message into DeferredRecord; once the dispatch has returned and the
  // mutex is released, the listeners are asked about it under RegistryMutex and it is queued
  // (see the lock order in engine/notification_engine.h).
  static void DeferOnThisThread(bool defer) { DeferIntake = defer; }
  // Right after the dispatch, before the record is offered (which may wait for RegistryMutex):
  // the search a batch of several asked for.
  void ScheduleDeferredSearch();
  void OfferDeferredRecord();
  // The AdviseThread's loop has ended: a record or search still deferred is dropped.
  void DropDeferredRecord();

  // True once, after a qualifying message found PendingQueue full: the DispatchThread then
  // asks for a search as soon as it has emptied the queue.
  bool TakeSearchWhenDrained();

 private:
  // Both roads: a record for the message when a listener claims its key (asked now, or after
  // the dispatch when deferred). The strings and ids are copied; the caller keeps its own.
  void QueueIncoming(ULONG entryIdSize, const BYTE* entryId, ULONG parentIdSize,
                     const BYTE* parentId, const WCHAR* sender, const WCHAR* subject,
                     const WCHAR* messageClass);
  // Queues a record a listener claimed (the record owns its key), unless its message is queued
  // or in flight already.
  void PushClaimedRecord(IncomingMessage* record);
  // A claimed message found no place: a search in 30000 ms, and one as soon as the queue has
  // drained when it was full.
  void SearchForUnqueued(bool full);
  // With PendingQueue's QueueMutex held: a record of the same entry is queued or in flight.
  bool IsQueuedOrInFlight(const IncomingMessage* record);
  // The same for a message known by its entry id, under PendingQueue's QueueMutex.
  bool IsQueuedOrInFlight(ULONG entryIdSize, const BYTE* entryId);

  NotificationEngine& engine_;
  // True on the AdviseThread while it dispatches a notification (a search on the SearchThread
  // meanwhile asks the listeners itself).
  static thread_local bool DeferIntake;
  // The one record a dispatch may qualify; touched by the AdviseThread only.
  IncomingMessage* DeferredRecord = nullptr;
  // A batch of several was dispatched: a search is owed once the dispatch has returned; touched
  // by the AdviseThread only.
  bool SearchDeferred = false;
  volatile LONG SearchWhenDrained = 0;
};

// Marks a qualified message read and taken; the write's result.
HRESULT MarkMessageTaken(IMessage* message);

}  // namespace tarnmail
