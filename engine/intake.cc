#include "engine/intake.h"

#include "engine/intake_tests.h"
#include "engine/notification_engine.h"
#include "listeners/listener_registry.h"
#include "platform/ce/runtime.h"
#include "platform/mapi/tags.h"
#include "store/lock_guard.h"
#include "store/prop_access.h"
#include "store/row_set.h"
#include "store/service_folder.h"
#include "store/special_folder.h"
#include "store/store_buffer.h"
#include "store/store_ref.h"
#include "store/typed_open.h"

namespace tarnmail {
namespace {

constexpr ULONG kNotifiedReadBoundMs = 30000;
constexpr LONG kQueueFailedSearchDelayMs = 30000;
constexpr LONG kScanFailedSearchDelayMs = 60000;
constexpr LONG kScanBatchRows = 10;
// A contents-table read that fails is made again, a little later, up to this many times in
// all: a long folder takes hundreds of reads, and a scan that broke off at the first
// transient failure would hardly ever reach its last rows. A failed read hands out no rows and
// leaves the table's cursor where it was, so the next read goes on from there.
constexpr int kScanReadAttempts = 4;
constexpr DWORD kScanReadPauseMs = 100;
constexpr ULONG kTakenFlagTag = PR_CE_TAKEN;  // 0x8112000B, no standard name

// Read in this order by the notification road.
const SizedPropTagArray<3> kNotifiedProps = {
    3, {PR_SENDER_EMAIL_ADDRESS_W, PR_SUBJECT_W, PR_MESSAGE_CLASS_W}};

// Set in this order by the search road; the row test addresses them by position.
enum ScanColumn : ULONG { kColEntryId, kColParentId, kColSubject, kColSender, kColClass };
const SizedPropTagArray<5> kScanColumns = {
    5,
    {PR_ENTRYID, PR_PARENT_ENTRYID, PR_SUBJECT_W, PR_SENDER_EMAIL_ADDRESS_W, PR_MESSAGE_CLASS_W}};

const WCHAR* StringWithTag(const SPropValue* values, ULONG count, ULONG tag) {
  for (ULONG i = 0; i < count; ++i) {
    if (values[i].ulPropTag == tag) return values[i].Value.lpszW;
  }
  return nullptr;
}

// The column's string when it carries exactly the tag asked for in that position.
const WCHAR* ColumnString(const SRow& row, ULONG column, ULONG tag) {
  const SPropValue& value = row.lpProps[column];
  return value.ulPropTag == tag ? value.Value.lpszW : nullptr;
}

const SBinary* ColumnBinary(const SRow& row, ULONG column, ULONG tag) {
  const SPropValue& value = row.lpProps[column];
  if (value.ulPropTag != tag || value.Value.bin.lpb == nullptr) return nullptr;
  return &value.Value.bin;
}

}  // namespace

thread_local bool MessageIntake::DeferIntake = false;

ULONG MessageIntake::OnNotify(ULONG count, NOTIFICATION* notifications) {
  if (notifications == nullptr || count == 0) return 0;
  // Only the first notification is examined; a search picks up the rest of a batch.
  const NOTIFICATION& first = notifications[0];
  if (first.ulEventType == fnevNewMail) {
    const NEWMAIL_NOTIFICATION& mail = first.info.newmail;
    QualifyMessage(mail.cbEntryID, mail.lpEntryID, mail.cbParentID, mail.lpParentID, TRUE);
  } else if (first.ulEventType == fnevObjectCreated) {
    const OBJECT_NOTIFICATION& object = first.info.obj;
    if (object.ulObjType == MAPI_FOLDER) {
      if (IsServiceFolder(object.cbEntryID, object.lpEntryID, object.cbParentID,
                          object.lpParentID)) {
        EnsureServiceFolderSync(TRUE);
      }
      return 0;
    }
    if (object.ulObjType != MAPI_MESSAGE) return 0;
    QualifyMessage(object.cbEntryID, object.lpEntryID, object.cbParentID, object.lpParentID, TRUE);
  } else {
    return 0;
  }
  if (count > 1) {
    // On the AdviseThread the request waits for the end of the dispatch: waking the
    // SearchThread costs a system call, which StoreWriteMutex need not be held for.
    if (DeferIntake) {
      SearchDeferred = true;
    } else {
      engine_.ScheduleSearch(0);
    }
  }
  return 0;
}

void MessageIntake::QualifyMessage(ULONG entryIdSize, const BYTE* entryId, ULONG parentIdSize,
                                   const BYTE* parentId, BOOL checkOutgoing) {
  if (entryId == nullptr || entryIdSize == 0 || parentId == nullptr || parentIdSize == 0) return;
  if (checkOutgoing && IsSpecialFolder(SpecialFolder::OutgoingFolder, parentIdSize, parentId)) {
    return;
  }
  if (engine_.IsStopping()) return;

  // Declared in this order so that the message is released before the values are freed.
  StoreBuffer<> values;
  StoreRef<IMessage> message;
  OpenEntryAs(engine_.Session.get(), entryIdSize, entryId, 0, OtherType::kFails, &message);
  if (!message) return;

  ULONG count = 0;
  if (SUCCEEDED(ReadProps(message.get(), kNotifiedProps.get(), &count, values.Receive(),
                          kNotifiedReadBoundMs))) {
    const WCHAR* sender = StringWithTag(values.get(), count, PR_SENDER_EMAIL_ADDRESS_W);
    const WCHAR* subject = StringWithTag(values.get(), count, PR_SUBJECT_W);
    const WCHAR* messageClass = StringWithTag(values.get(), count, PR_MESSAGE_CLASS_W);
    if (HasTransportSubject(subject) && HasTransportClass(messageClass)) {
      // Marked before any listener is asked: an unclaimed transport message is marked too.
      MarkMessageTaken(message.get());
      QueueIncoming(entryIdSize, entryId, parentIdSize, parentId, sender, subject, messageClass);
    }
  }
}

HRESULT MarkMessageTaken(IMessage* message) {
  ULONG flags = 0;
  static const SizedPropTagArray<1> kFlagsTag = {1, {PR_MESSAGE_FLAGS}};
  {
    StoreBuffer<> read;
    ULONG count = 0;
    if (SUCCEEDED(
            ReadProps(message, kFlagsTag.get(), &count, read.Receive(), kNotifiedReadBoundMs)) &&
        count > 0) {
      flags = read[0].Value.ul;
    }
  }

  SPropValue mark[2] = {};
  mark[0].ulPropTag = PR_MESSAGE_FLAGS;
  mark[0].Value.ul = flags | MSGFLAG_READ;
  mark[1].ulPropTag = kTakenFlagTag;
  mark[1].Value.b = 1;
  return WriteProps(message, 2, mark);
}

void MessageIntake::QueueIncoming(ULONG entryIdSize, const BYTE* entryId, ULONG parentIdSize,
                                  const BYTE* parentId, const WCHAR* sender, const WCHAR* subject,
                                  const WCHAR* messageClass) {
  WCHAR* key = ExtractChannelKey(subject);
  if (key == nullptr) return;
  if (DeferIntake) {
    // The AdviseThread's dispatch holds StoreWriteMutex: the message is copied now, while the
    // notification's and the read's buffers live, and offered once the dispatch has returned.
    IncomingMessage* record = CreateIncomingMessage(entryIdSize, entryId, parentIdSize, parentId,
                                                    sender, subject, messageClass, nullptr);
    if (record == nullptr) {
      WideFree(key);
      if (!engine_.PendingQueue.IsClosed()) engine_.ScheduleSearch(kQueueFailedSearchDelayMs);
      return;
    }
    record->Key = key;
    if (DeferredRecord != nullptr) FreeIncomingMessage(DeferredRecord);
    DeferredRecord = record;
    return;
  }
  LONG answer = 0;
  if (FindListener(key, &answer) == nullptr) {
    WideFree(key);
    return;
  }
  bool full = engine_.PendingQueue.SizeHint() == engine_.PendingQueue.CapacityHint();
  IncomingMessage* record = nullptr;
  if (!full) {
    record = CreateIncomingMessage(entryIdSize, entryId, parentIdSize, parentId, sender, subject,
                                   messageClass, nullptr);
    if (record != nullptr) record->Key = key;  // the record owns the key from here on
  }
  if (record == nullptr) {
    WideFree(key);
    SearchForUnqueued(full);
    return;
  }
  PushClaimedRecord(record);
}

void MessageIntake::ScheduleDeferredSearch() {
  if (!SearchDeferred) return;
  SearchDeferred = false;
  engine_.ScheduleSearch(0);
}

void MessageIntake::OfferDeferredRecord() {
  IncomingMessage* record = DeferredRecord;
  if (record == nullptr) return;
  DeferredRecord = nullptr;
  // Held across the question and the push: no listener unregistered meanwhile is asked, and a
  // stop that came while a long DeliveryCallback held the mutex is seen before anyone is.
  LockGuard registry(RegistryMutex(), LockGuard::kMutex);
  LONG answer = 0;
  if (engine_.IsStopping() || FindListener(record->Key, &answer) == nullptr) {
    FreeIncomingMessage(record);
    return;
  }
  if (engine_.PendingQueue.SizeHint() == engine_.PendingQueue.CapacityHint()) {
    FreeIncomingMessage(record);
    SearchForUnqueued(true);
    return;
  }
  PushClaimedRecord(record);
}

void MessageIntake::DropDeferredRecord() {
  SearchDeferred = false;
  if (DeferredRecord == nullptr) return;
  FreeIncomingMessage(DeferredRecord);
  DeferredRecord = nullptr;
}

bool MessageIntake::TakeSearchWhenDrained() {
  return InterlockedCompareExchange(&SearchWhenDrained, 0, 1) == 1;
}

void MessageIntake::PushClaimedRecord(IncomingMessage* record) {
  {
    // One hold across the check and the push, so that the DispatchThread cannot take the
    // queued record up in between.
    LockGuard guard(engine_.PendingQueue.QueueMutex, LockGuard::kMutex);
    // A search finds every message still in the folders, also those already on their way:
    // a second record would only deliver the message twice or fail to find it.
    if (IsQueuedOrInFlight(record)) {
      FreeIncomingMessage(record);
      return;
    }
    if (engine_.PendingQueue.Push(record)) return;
  }
  FreeIncomingMessage(record);
  SearchForUnqueued(true);
}

// No room, no memory or a refused push: a later search finds the message again, and for want of
// room also the one the DispatchThread asks for once it has emptied the queue.
void MessageIntake::SearchForUnqueued(bool full) {
  if (engine_.PendingQueue.IsClosed()) return;
  if (full) InterlockedExchange(&SearchWhenDrained, 1);
  engine_.ScheduleSearch(kQueueFailedSearchDelayMs);
}

bool MessageIntake::IsQueuedOrInFlight(ULONG entryIdSize, const BYTE* entryId) {
  IncomingMessage probe{};
  probe.EntryIdSize = entryIdSize;
  probe.EntryId = const_cast<BYTE*>(entryId);
  // The in-flight record is only read under the mutex that its change takes.
  LockGuard guard(engine_.PendingQueue.QueueMutex, LockGuard::kMutex);
  return IsQueuedOrInFlight(&probe);
}

bool MessageIntake::IsQueuedOrInFlight(const IncomingMessage* record) {
  if (engine_.Delivery.IsInFlight(record)) return true;
  return engine_.PendingQueue.Contains(record, SameEntryId);
}

HRESULT MessageIntake::SearchFolders() {
  if (engine_.IsStopping()) return S_OK;
  bool failed = false;

  // A missing ServiceFolder is no reason to search again, but one that could not be opened
  // is: its messages would otherwise wait for an unrelated search.
  HRESULT hr = S_OK;
  {
    StoreRef<IMAPIFolder> service;
    hr = OpenServiceFolder(service.Receive());
    if (FAILED(hr)) failed = true;
    if (SUCCEEDED(hr) && service) {
      if (FAILED(ScanFolder(service.get()))) failed = true;
    }
  }
  {
    StoreRef<IMAPIFolder> incoming;
    hr = OpenSpecialFolder(SpecialFolder::IncomingFolder, incoming.Receive());
    if (SUCCEEDED(hr) && incoming) {
      hr = ScanFolder(incoming.get());
      if (FAILED(hr)) failed = true;
    }
  }

  if (failed && !engine_.IsStopping()) engine_.ScheduleSearch(kScanFailedSearchDelayMs);
  return hr;
}

HRESULT MessageIntake::ScanFolder(IMAPIFolder* folder) {
  if (engine_.IsStopping()) return S_OK;
  if (folder == nullptr) return E_FAIL;

  StoreRef<IMAPITable> table;
  HRESULT hr = folder->GetContentsTable(0, table.Receive());
  if (FAILED(hr) || !table) return hr;
  hr = table->SetColumns(kScanColumns.get(), 0);
  if (FAILED(hr)) return hr;

  ULONG counted = 0;
  const LONG before = SUCCEEDED(table->GetRowCount(0, &counted)) ? static_cast<LONG>(counted) : -1;

  HRESULT readResult = S_OK;
  while (!engine_.IsStopping()) {
    RowSet rows;
    readResult = table->QueryRows(kScanBatchRows, 0, rows.Receive());
    for (int attempt = 1;
         FAILED(readResult) && attempt < kScanReadAttempts && !engine_.IsStopping(); ++attempt) {
      rows.Reset();
      Sleep(kScanReadPauseMs);
      readResult = table->QueryRows(kScanBatchRows, 0, rows.Receive());
    }
    if (FAILED(readResult) || !rows || rows->cRows == 0) break;
    for (ULONG r = 0; r < rows->cRows; ++r) {
      const SRow& row = rows->aRow[r];
      if (row.lpProps == nullptr || row.cValues < kScanColumns.cValues) continue;
      const WCHAR* subject = ColumnString(row, kColSubject, PR_SUBJECT_W);
      const WCHAR* messageClass = ColumnString(row, kColClass, PR_MESSAGE_CLASS_W);
      const SBinary* entryId = ColumnBinary(row, kColEntryId, PR_ENTRYID);
      const SBinary* parentId = ColumnBinary(row, kColParentId, PR_PARENT_ENTRYID);
      if (!HasTransportSubject(subject) || !HasTransportClass(messageClass) || entryId == nullptr ||
          parentId == nullptr) {
        continue;
      }
      // A message already queued or on its way is not asked about again: the push would only
      // drop its record. Under load every search finds most of the folder so.
      if (IsQueuedOrInFlight(entryId->cb, entryId->lpb)) continue;
      const WCHAR* sender = ColumnString(row, kColSender, PR_SENDER_EMAIL_ADDRESS_W);
      QueueIncoming(entryId->cb, entryId->lpb, parentId->cb, parentId->lpb, sender, subject,
                    messageClass);
    }
  }

  const LONG after =
      SUCCEEDED(hr = table->GetRowCount(0, &counted)) ? static_cast<LONG>(counted) : -1;
  if (FAILED(readResult) && SUCCEEDED(hr)) {
    // A read that broke off left rows unseen: the scan fails, so SearchFolders searches again.
    hr = readResult;
  } else if (SUCCEEDED(hr)) {
    // A folder that changed while it was read, or a first count that failed.
    hr = after != before ? E_FAIL : S_OK;
  }
  return hr;
}

}  // namespace tarnmail
