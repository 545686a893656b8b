#include "engine/delivery.h"

#include <cstring>

#include "content/message_removal.h"
#include "content/payload_extraction.h"
#include "engine/download_request.h"
#include "engine/notification_engine.h"
#include "frame/allocation.h"
#include "listeners/listener_registry.h"
#include "platform/mapi/msg_status.h"
#include "store/lock_guard.h"
#include "store/prop_access.h"
#include "store/store_ref.h"
#include "store/typed_open.h"

namespace tarnmail {
namespace {

constexpr LONG kFailedAttemptSearchDelayMs = 30000;
constexpr ULONG kMaxSkippedRetryPasses = 10;

struct ParkedProbe {
  IMAPISession* session;
  bool unsure;  // the session could not compare two entry ids
};

// A parked record of the same message: the same subject, and the same entry as the session
// tells it. Two messages sent under one subject are two messages, and one must not wait for
// the other's download. Equal id bytes need no store call; a comparison that fails counts as
// the same message and is noted, so that a search looks again.
LONG SameParkedMessage(const IncomingMessage* held, const IncomingMessage* probe, void* context) {
  if (SameMessage(held, probe) == 0) return 0;
  if (SameEntryId(held, probe) != 0) return 1;
  auto* parked = static_cast<ParkedProbe*>(context);
  if (held->EntryId == nullptr || probe->EntryId == nullptr || parked->session == nullptr) {
    return 1;
  }
  ULONG same = 0;
  const HRESULT hr = parked->session->CompareEntryIDs(held->EntryIdSize, held->EntryId,
                                                      probe->EntryIdSize, probe->EntryId, 0, &same);
  if (FAILED(hr)) {
    parked->unsure = true;
    return 1;
  }
  return same == 1 ? 1 : 0;
}

}  // namespace

void RecordDelivery::DrainPendingQueue(ULONG count) {
  for (ULONG i = 0; i < count; ++i) {
    if (engine_.PendingQueue.SizeHint() == 0 || engine_.PendingQueue.IsClosed()) return;
    IncomingMessage* record = nullptr;
    {
      // Taken up and marked in one hold: intake never sees the record in neither place.
      LockGuard guard(engine_.PendingQueue.QueueMutex, LockGuard::kMutex);
      if (!engine_.PendingQueue.Pop(&record) || record == nullptr) continue;
      InFlight = record;
    }
    LONG answer = 0;
    bool done = true;  // dropped when nobody claims the key any more
    if (FindListener(record->Key, &answer) != nullptr) {
      done = ProcessRecord(record, answer, false);
    }
    ClearInFlight();
    if (done) FreeIncomingMessage(record);
  }
}

void RecordDelivery::MarkInFlight(IncomingMessage* record) {
  LockGuard guard(engine_.PendingQueue.QueueMutex, LockGuard::kMutex);
  InFlight = record;
}

void RecordDelivery::ClearInFlight() {
  MarkInFlight(nullptr);
}

bool RecordDelivery::IsInFlight(const IncomingMessage* record) const {
  return InFlight != nullptr && SameEntryId(InFlight, record) != 0;
}

void RecordDelivery::DrainRetryQueue() {
  if (engine_.Sync.IsSyncBusy() && RetryPassCount < kMaxSkippedRetryPasses) {
    ++RetryPassCount;
    return;
  }
  RetryPassCount = 0;
  // Each record at most once per pass: one parked again waits behind the others.
  ULONG left = engine_.RetryQueue.SizeHint();
  while (left > 0 && engine_.RetryQueue.SizeHint() > 0 && !engine_.RetryQueue.IsClosed()) {
    IncomingMessage* record = nullptr;
    bool done = false;
    {
      LockGuard guard(engine_.RetryQueue.QueueMutex, LockGuard::kMutex);
      --left;
      if (engine_.RetryQueue.Pop(&record) && record != nullptr) {
        MarkInFlight(record);
        done = ProcessRecord(record, 0, true);
        ClearInFlight();
      }
    }
    if (record != nullptr && done) FreeIncomingMessage(record);
  }
}

bool RecordDelivery::ProcessRecord(IncomingMessage* record, LONG answer, bool fromRetry) {
  // Consumed already, whichever road found it again: dropped, nothing is scheduled.
  if (Consumed.FoundAgain(engine_.Session.get(), record->EntryId, record->EntryIdSize,
                          record->Hash)) {
    return true;
  }
  if (!fromRetry) {
    // Already waiting for its download: this record is dropped. Nothing is scheduled, unless
    // the session could not say whether it is that message or another with its subject.
    // Only this thread fills the RetryQueue, so an empty one needs no look under its mutex.
    ParkedProbe probe{engine_.Session.get(), false};
    if (engine_.RetryQueue.SizeHint() != 0 &&
        engine_.RetryQueue.Contains(record, SameParkedMessage, &probe)) {
      if (probe.unsure) engine_.ScheduleSearch(kFailedAttemptSearchDelayMs);
      return true;
    }
  }

  // Gone, or no longer a message: dropped, nothing is scheduled. A failed open schedules a
  // search.
  StoreRef<IMessage> message;
  HRESULT hr = OpenEntryAs(engine_.Session.get(), record->EntryIdSize, record->EntryId, 0,
                           OtherType::kIsNothing, &message);
  if (SUCCEEDED(hr) && !message) return true;

  bool result = true;
  ULONG status = 0;
  if (message) hr = ReadMessageStatus(message.get(), &status);
  if (message && SUCCEEDED(hr)) {
    if ((status & kMsgStatusIncompleteMask) != 0) {
      if (NeedsDownloadRequest(status) && !engine_.Sync.IsSyncBusy())
        hr = RequestFullDownload(message.get());
      if (engine_.RetryQueue.Push(record)) {
        result = false;  // RetryQueue owns the record now
      } else if (!engine_.RetryQueue.IsClosed()) {
        hr = E_FAIL;  // full: the search finds the still incomplete message again
      }
    } else if (answer != 0) {
      hr = E_FAIL;  // claimed but declined for now: offered again by the search
    } else if (!DeliverRecord(message.get(), record)) {
      hr = E_FAIL;
    }
  }

  message.Reset();  // before the search is scheduled
  if (FAILED(hr)) engine_.ScheduleSearch(kFailedAttemptSearchDelayMs);
  return result;
}

bool RecordDelivery::DeliverRecord(IMessage* message, IncomingMessage* record) {
  PayloadSpan span{};
  PayloadKind kind = 0;
  const HRESULT extracted = ExtractPayload(message, &span, &kind);
  if (FAILED(extracted) || span.buffer == nullptr) {
    DeleteArray(span.buffer);
    return false;
  }

  bool taken = false;
  {
    // Held from the choice of the listener through its callback and the removal after it, so
    // no UnregisterListener of that listener completes meanwhile.
    LockGuard guard(RegistryMutex(), LockGuard::kMutex);
    LONG answer = -1;
    ListenerNode* node = FindListener(record->Key, &answer);
    const ListenerCallbacks* callbacks =
        node != nullptr && node->Entry != nullptr ? node->Entry->Callbacks : nullptr;
    if (answer == 0 && callbacks != nullptr && callbacks->Delivery != nullptr) {
      const DeliveryCallback deliver = callbacks->Delivery;
      record->Payload = span.buffer;
      record->PayloadOffset = span.offset;
      record->PayloadLength = span.length;
      record->Message = message;
      DeliveringRecord = record;
      // The callback may unregister its listener or remove its message: neither the node nor
      // the message's entry is touched after it except through the record's own copies.
      const int32_t reply = deliver(record, record->Sender, record->Subject, record->Class,
                                    span.length, record->EntryIdSize, kind);
      record->Payload = nullptr;
      record->PayloadOffset = 0;
      record->PayloadLength = 0;
      record->Message = nullptr;
      DeliveringRecord = nullptr;
      switch (reply) {
        case 0:
          taken = true;
          break;
        case 1:
        case 2: {
          // The removal's result is not reported: the message was taken either way. It is
          // remembered as consumed, and a removal that failed is tried again.
          const HRESULT removed = RemoveMessage(engine_.Session.get(), record->EntryId,
                                                record->EntryIdSize, reply == 1);
          Consumed.Remember(record->EntryId, record->EntryIdSize, record->Hash, reply == 1,
                            removed);
          taken = true;
          break;
        }
        default:
          break;
      }
    }
  }
  DeleteArray(span.buffer);
  return taken;
}

void RecordDelivery::RetryFailedRemovals() {
  Consumed.RetryRemovals(engine_.Session.get(), engine_.RetryWaitInterval(),
                         [this] { return engine_.IsStopping(); });
}

void RecordDelivery::NoteRemovedByApplication(const BYTE* entryId, ULONG entryIdSize, bool hard) {
  // From inside a DeliveryCallback the message's subject is known: the record's.
  ULONG hash = 0;
  const DWORD dispatchThread = static_cast<DWORD>(
      InterlockedRead(reinterpret_cast<const volatile LONG*>(&engine_.WorkerThreadIds[0])));
  const IncomingMessage* delivering =
      GetCurrentThreadId() == dispatchThread ? DeliveringRecord : nullptr;
  if (delivering != nullptr && delivering->EntryIdSize == entryIdSize &&
      std::memcmp(delivering->EntryId, entryId, entryIdSize) == 0) {
    hash = delivering->Hash;
  }
  Consumed.Remember(entryId, entryIdSize, hash, hard, S_OK);
}

}  // namespace tarnmail
