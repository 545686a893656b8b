// Notifications: raised by the store, posted to the advising thread, handed to the sink from
// inside that thread's DispatchMessageW, and batched when they pile up.
#include <atomic>
#include <mutex>

#include "platform/ce/kernel.h"
#include "platform/ce/messages.h"
#include "tests/mapi/mapi_fixture.h"

namespace mapi_test {
namespace {

// Set by the pump in AdviseThread around DispatchMessageW and read by the sink in OnNotify. Being
// per thread, it stays false for a sink called on another thread or from a loop that does not set
// it.
thread_local bool insideDispatch = false;

// One OnNotify call as the sink saw it: the thread it ran on, whether that was inside the pump's
// dispatch, and its events in order.
struct Batch {
  DWORD thread = 0;
  bool insideDispatch = false;
  std::vector<admin::Event> events;  // copied during OnNotify
};

// Keeps a copy of each batch it is handed and wakes whoever waits for one. It lives on the test's
// stack and Release does not delete it, so an advise that holds it must end before it goes out of
// scope.
class RecordingSink final : public IMAPIAdviseSink {
 public:
  // The event resets itself when a wait succeeds, so each WaitForBatch uses up one signal; two
  // batches that arrive before a wait leave just one.
  RecordingSink() : arrived_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
  ~RecordingSink() { CloseHandle(arrived_); }

  HRESULT QueryInterface(const IID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return ++references_; }
  // Only counts. As the count starts at 0, references() shows the references the library holds, 1
  // while advised and 0 once released.
  ULONG Release() override { return --references_; }
  ULONG OnNotify(ULONG count, NOTIFICATION* notifications) override {
    // One store call of its own, as a sink makes them, for the log's order.
    void* probe = nullptr;
    // The allocation leaves a log entry on the dispatching thread, which the first test compares
    // with the entry for OnNotify itself.
    if (MAPIAllocateBuffer(1, &probe) == S_OK) MAPIFreeBuffer(probe);
    Batch batch;
    batch.thread = GetCurrentThreadId();
    batch.insideDispatch = insideDispatch;
    for (ULONG i = 0; i < count; ++i) {
      const NOTIFICATION& n = notifications[i];
      admin::Event event;
      event.eventType = n.ulEventType;
      // The info field is a union, so the event type decides which member may be read: newmail for
      // new mail, obj for the rest. An event without ids has zero lengths and yields empty
      // vectors.
      if (n.ulEventType == fnevNewMail) {
        event.entryId.assign(n.info.newmail.lpEntryID,
                             n.info.newmail.lpEntryID + n.info.newmail.cbEntryID);
        event.parentId.assign(n.info.newmail.lpParentID,
                              n.info.newmail.lpParentID + n.info.newmail.cbParentID);
        event.messageClass = n.info.newmail.lpszMessageClass;
        event.messageFlags = n.info.newmail.ulMessageFlags;
      } else {
        event.entryId.assign(n.info.obj.lpEntryID, n.info.obj.lpEntryID + n.info.obj.cbEntryID);
        event.parentId.assign(n.info.obj.lpParentID, n.info.obj.lpParentID + n.info.obj.cbParentID);
        event.objectType = n.info.obj.ulObjType;
      }
      batch.events.push_back(std::move(event));
    }
    {
      // OnNotify runs on the advising thread while the test may be copying the list in Batches().
      std::lock_guard<std::mutex> lock(mutex_);
      batches_.push_back(std::move(batch));
    }
    // Signalled after the batch is stored, so a test woken by it finds the batch in the list.
    SetEvent(arrived_);
    return 0;
  }

  // Waits (a platform wait) for the next batch.
  bool WaitForBatch() { return WaitForSingleObject(arrived_, 10000) == WAIT_OBJECT_0; }
  std::vector<Batch> Batches() {
    std::lock_guard<std::mutex> lock(mutex_);
    return batches_;
  }
  long references() const { return references_.load(); }

 private:
  HANDLE arrived_;
  // Atomic because Advise and Unadvise may change it on an AdviseThread while the test reads it.
  std::atomic<long> references_{0};
  std::mutex mutex_;
  std::vector<Batch> batches_;
};

// A thread that advises, waits for the go-ahead, then pumps its queue until WM_QUIT and
// unadvises.
class AdviseThread {
 public:
  // Returns once the thread has called Advise, so events raised from then on have a listener and
  // adviseResult() can be read. Session and sink are borrowed and must outlive this object.
  AdviseThread(IMAPISession* session, RecordingSink* sink, ULONG mask)
      : session_(session),
        sink_(sink),
        mask_(mask),
        advised_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
        go_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    thread_ = CreateThread(nullptr, 0, &AdviseThread::Main, this, 0, &threadId_);
    EXPECT_EQ(WaitForSingleObject(advised_, 10000), WAIT_OBJECT_0);
  }
  ~AdviseThread() {
    // Releases the thread if the test left early, through a failed assertion, without calling
    // Go(); otherwise the wait below would time out.
    Go();
    // Posted behind the notifications already in the queue, so those are dispatched before the
    // loop ends.
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    // Once this wait is over, Unadvise has run too. Tests rely on it when they check, after the
    // scope closes, that the sink is released.
    EXPECT_EQ(WaitForSingleObject(thread_, 10000), WAIT_OBJECT_0);
    CloseHandle(thread_);
    CloseHandle(advised_);
    CloseHandle(go_);
  }
  void Go() { SetEvent(go_); }
  DWORD id() const { return threadId_; }
  HRESULT adviseResult() const { return adviseResult_; }

 private:
  static DWORD Main(void* parameter) {
    auto* self = static_cast<AdviseThread*>(parameter);
    ULONG connection = 0;
    // Must be called on this thread, since notifications are posted to the thread that advised.
    self->adviseResult_ = self->session_->Advise(0, nullptr, self->mask_, self->sink_, &connection);
    SetEvent(self->advised_);
    // Until Go() nothing is taken from the queue, which lets a test raise several events and see
    // them pile up.
    WaitForSingleObject(self->go_, INFINITE);
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 on an error, and both end the loop.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      insideDispatch = true;
      DispatchMessageW(&msg);
      insideDispatch = false;
    }
    self->session_->Unadvise(connection);
    return 0;
  }

  IMAPISession* session_;
  RecordingSink* sink_;
  ULONG mask_;
  HANDLE advised_;
  HANDLE go_;
  HANDLE thread_ = nullptr;
  DWORD threadId_ = 0;
  HRESULT adviseResult_ = E_FAIL;
};

class NotificationsTest : public MapiTest {};

TEST_F(NotificationsTest, NewMailPilesUpAndReachesTheAdvisingThreadAsOneBatch) {
  RecordingSink sink;
  std::vector<ObjectId> mails;
  DWORD adviseThread = 0;
  {
    AdviseThread thread(session_, &sink, fnevNewMail | fnevObjectCreated);
    ASSERT_EQ(thread.adviseResult(), S_OK);
    adviseThread = thread.id();
    EXPECT_EQ(sink.references(), 1);  // the session holds the sink
    EXPECT_EQ(admin::AdviseCount(device_), 1u);
    for (int i = 0; i < 3; ++i) mails.push_back(AddMail(Inbox(), u"m", admin::Arrival::kNewMail));
    // Arrives silently by default, so the pending count stays at three for four added messages.
    AddMail(Inbox(), u"silent");
    EXPECT_EQ(admin::PendingNotifications(device_), 3u);
    thread.Go();
    ASSERT_TRUE(sink.WaitForBatch());
  }
  EXPECT_EQ(sink.references(), 0);  // released by Unadvise
  EXPECT_EQ(admin::AdviseCount(device_), 0u);
  const auto batches = sink.Batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].thread, adviseThread);
  EXPECT_NE(batches[0].thread, GetCurrentThreadId());
  EXPECT_TRUE(batches[0].insideDispatch);
  ASSERT_EQ(batches[0].events.size(), 3u);
  // Events come in the order in which they were raised, so event i belongs to mails[i].
  for (int i = 0; i < 3; ++i) {
    const admin::Event& event = batches[0].events[i];
    EXPECT_EQ(event.eventType, fnevNewMail);
    EXPECT_EQ(event.entryId, admin::EntryIdOf(mails[i]));
    EXPECT_EQ(event.parentId, admin::EntryIdOf(Inbox()));
    EXPECT_EQ(event.messageClass, u"IPM.Note");
  }
  // The batch is logged as it goes out, before the calls its sink makes.
  const auto handed = admin::FindCalls({admin::Op::kOnNotify, admin::kAnyObject, {}, {}});
  // Filtering by thread leaves out allocations made elsewhere. One batch was handed over, so the
  // sink's single probe is the one entry expected.
  const auto inside =
      admin::FindCalls({admin::Op::kMAPIAllocateBuffer, admin::kAnyObject, {}, adviseThread});
  ASSERT_EQ(handed.size(), 1u);
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_LT(handed[0].sequence, inside[0].sequence);
}

// New mail's notification carries what the message holds once it is in the store: its ids,
// its class and its flags, the last value of a tag given twice winning.
TEST_F(NotificationsTest, NewMailCarriesTheIdsClassAndFlagsTheStoredMessageHas) {
  RecordingSink sink;
  ObjectId mail = admin::kNoObject;
  {
    AdviseThread thread(session_, &sink, fnevNewMail);
    ASSERT_EQ(thread.adviseResult(), S_OK);
    admin::MessageSpec spec;
    spec.props.push_back(admin::Prop::Unicode(PR_MESSAGE_CLASS_W, u"IPM.Other"));
    spec.props.push_back(admin::Prop::Long(PR_MESSAGE_FLAGS, 4));
    spec.props.push_back(admin::Prop::Unicode(PR_MESSAGE_CLASS_W, u"IPM.Note.Last"));
    spec.props.push_back(admin::Prop::Long(PR_MESSAGE_FLAGS, 9));
    mail = admin::AddMessage(Inbox(), spec, admin::Arrival::kNewMail);
    thread.Go();
    ASSERT_TRUE(sink.WaitForBatch());
  }
  const auto batches = sink.Batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].events.size(), 1u);
  const admin::Event& event = batches[0].events[0];
  // The event as built from the stored message, compared below with what the sink received, so
  // that the notification and the store are shown to agree.
  const admin::Event stored = admin::EventFor(mail, fnevNewMail);
  EXPECT_EQ(event.entryId, admin::EntryIdOf(mail));
  EXPECT_EQ(event.parentId, admin::EntryIdOf(Inbox()));
  EXPECT_EQ(event.messageClass, u"IPM.Note.Last");
  EXPECT_EQ(event.messageFlags, 9u);
  EXPECT_EQ(event.entryId, stored.entryId);
  EXPECT_EQ(event.parentId, stored.parentId);
  EXPECT_EQ(event.messageClass, stored.messageClass);
  EXPECT_EQ(event.messageFlags, stored.messageFlags);
}

// One event, wanted by two advises, reaches both whole.
TEST_F(NotificationsTest, AnEventTwoAdvisesWantReachesBothWhole) {
  // Two sinks on two threads each get their own batch. Were the event's data moved into the first
  // batch, the second would arrive without its ids and class.
  RecordingSink first;
  RecordingSink second;
  ObjectId mail = admin::kNoObject;
  {
    AdviseThread one(session_, &first, fnevNewMail);
    AdviseThread two(session_, &second, fnevNewMail);
    ASSERT_EQ(one.adviseResult(), S_OK);
    ASSERT_EQ(two.adviseResult(), S_OK);
    mail = AddMail(Inbox(), u"m", admin::Arrival::kNewMail);
    one.Go();
    two.Go();
    ASSERT_TRUE(first.WaitForBatch());
    ASSERT_TRUE(second.WaitForBatch());
  }
  for (RecordingSink* sink : {&first, &second}) {
    const auto batches = sink->Batches();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].events.size(), 1u);
    const admin::Event& event = batches[0].events[0];
    EXPECT_EQ(event.entryId, admin::EntryIdOf(mail));
    EXPECT_EQ(event.parentId, admin::EntryIdOf(Inbox()));
    EXPECT_EQ(event.messageClass, u"IPM.Note");
  }
}

TEST_F(NotificationsTest, CreatedMessagesFoldersAndCopiesRaiseObjectCreated) {
  RecordingSink sink;
  const ObjectId ipm = Special(admin::Special::kIpmSubtree);
  ObjectId folder = admin::kNoObject;
  {
    // The mask leaves out new mail and the thread is held until Go(), so the three creations below
    // arrive together, in the order they were made: message, folder, copy.
    AdviseThread thread(session_, &sink, fnevObjectCreated);
    const ObjectId mail = AddMail(Inbox(), u"m", admin::Arrival::kNewMail);  // not wanted
    Ref<IMAPIFolder> outbox(OpenFolder(Outbox()));
    Ref<IMessage> created;
    // The message is never saved here; CreateMessage by itself is expected to raise the event.
    ASSERT_EQ(outbox->CreateMessage(nullptr, 0, created.out()), S_OK);
    folder = admin::CreateFolder(ipm, u"Service E-Mail");
    Ref<IMAPIFolder> inbox(OpenFolder(Inbox()));
    Ref<IMAPIFolder> wastebasket(OpenFolder(Wastebasket()));
    std::vector<BYTE> id = admin::EntryIdOf(mail);
    SBinary binary{20, id.data()};
    ENTRYLIST list{1, &binary};
    ASSERT_EQ(inbox->CopyMessages(&list, nullptr, wastebasket.get(), 0, nullptr, 0), S_OK);
    // The copy above left the original in the inbox, so the same id can still be moved.
    ASSERT_EQ(inbox->CopyMessages(&list, nullptr, wastebasket.get(), 0, nullptr, MESSAGE_MOVE),
              S_OK);  // a move creates nothing
    thread.Go();
    ASSERT_TRUE(sink.WaitForBatch());
  }
  const auto batches = sink.Batches();
  ASSERT_EQ(batches.size(), 1u);
  const auto& events = batches[0].events;
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].objectType, MAPI_MESSAGE);
  EXPECT_EQ(events[0].parentId, admin::EntryIdOf(Outbox()));
  EXPECT_EQ(events[0].entryId, admin::EntryIdOf(admin::Contents(Outbox())[0]));
  EXPECT_EQ(events[1].objectType, MAPI_FOLDER);
  EXPECT_EQ(events[1].entryId, admin::EntryIdOf(folder));
  EXPECT_EQ(events[1].parentId, admin::EntryIdOf(ipm));
  EXPECT_EQ(events[2].objectType, MAPI_MESSAGE);
  // CopyMessages hands back no id for the copy, so its parent folder is what identifies it.
  EXPECT_EQ(events[2].parentId, admin::EntryIdOf(Wastebasket()));
}

TEST_F(NotificationsTest, ExplicitBatchesAndHeldNotifications) {
  RecordingSink sink;
  AdviseThread thread(session_, &sink, fnevNewMail | fnevObjectCreated);
  // Lets the thread pump from the start, unlike the tests above, so events are not kept together
  // merely because nobody is reading the queue.
  thread.Go();
  // The thread is pumping; an explicit batch still arrives whole.
  const ObjectId a = AddMail(Inbox(), u"a");
  admin::Event odd;
  odd.eventType = fnevNewMail;  // an event without ids
  admin::RaiseEvents(device_,
                     {admin::EventFor(a, fnevNewMail), odd, admin::EventFor(a, fnevObjectCreated)});
  ASSERT_TRUE(sink.WaitForBatch());
  ASSERT_EQ(sink.Batches().size(), 1u);
  EXPECT_EQ(sink.Batches()[0].events.size(), 3u);
  EXPECT_TRUE(sink.Batches()[0].events[1].entryId.empty());

  // With the pump running, it is the hold that keeps the next two events pending; releasing it
  // delivers them as one batch.
  admin::HoldNotifications(device_, true);
  AddMail(Inbox(), u"b", admin::Arrival::kNewMail);
  AddMail(Inbox(), u"c", admin::Arrival::kObjectCreated);
  EXPECT_EQ(admin::PendingNotifications(device_), 2u);
  admin::HoldNotifications(device_, false);
  // The earlier wait used up the first signal, so this one waits for the second batch.
  ASSERT_TRUE(sink.WaitForBatch());
  const auto batches = sink.Batches();
  ASSERT_EQ(batches.size(), 2u);
  ASSERT_EQ(batches[1].events.size(), 2u);
  EXPECT_EQ(batches[1].events[0].eventType, fnevNewMail);
  EXPECT_EQ(batches[1].events[1].eventType, fnevObjectCreated);
  EXPECT_EQ(admin::PendingNotifications(device_), 0u);
}

TEST_F(NotificationsTest, AdviseArgumentsAndTheEndOfAnAdvise) {
  RecordingSink sink;
  ULONG connection = 0;
  // A null sink, an empty mask and a missing place for the connection are refused in turn, each
  // with the other arguments valid.
  EXPECT_EQ(session_->Advise(0, nullptr, 6, nullptr, &connection), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(session_->Advise(0, nullptr, 0, &sink, &connection), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(session_->Advise(0, nullptr, 6, &sink, nullptr), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(session_->Unadvise(12345), MAPI_E_NOT_FOUND);

  // Advised on this thread; Unadvise drops what is pending and releases the sink.
  ASSERT_EQ(session_->Advise(0, nullptr, 6, &sink, &connection), S_OK);
  EXPECT_EQ(sink.references(), 1);
  // Nothing pumps this thread's queue before Unadvise, so the notification is still pending when
  // the advise ends.
  AddMail(Inbox(), u"a", admin::Arrival::kNewMail);
  EXPECT_EQ(session_->Unadvise(connection), S_OK);
  EXPECT_EQ(session_->Unadvise(connection), MAPI_E_NOT_FOUND);
  EXPECT_EQ(sink.references(), 0);
  // Emptying the queue now shows that whatever message is left in it no longer reaches the sink.
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  EXPECT_TRUE(sink.Batches().empty());

  // Logoff ends the session's advises too.
  ASSERT_EQ(session_->Advise(0, nullptr, 6, &sink, &connection), S_OK);
  // TearDown logs off a second time, on a session that is already logged off, and does not check
  // that result.
  ASSERT_EQ(session_->Logoff(0, 0, 0), S_OK);
  EXPECT_EQ(sink.references(), 0);
  EXPECT_EQ(admin::AdviseCount(device_), 0u);
}

// A batch outlives its sink's OnNotify until the next event an advise wants is raised, and
// that raise frees it: the dispatch, which often runs while its caller holds a lock a raising
// thread waits for, frees no memory of other threads.
TEST_F(NotificationsTest, ASeenBatchIsFreedByTheNextRaiseNotByTheDispatch) {
  RecordingSink sink;
  ULONG connection = 0;
  ASSERT_EQ(session_->Advise(0, nullptr, fnevNewMail, &sink, &connection), S_OK);
  MSG msg;
  AddMail(Inbox(), u"a", admin::Arrival::kNewMail);
  // The batch exists but has not been seen by the sink, so it does not count as spent. The count
  // then goes to 1 with the dispatch, stays at 1 for the unwanted event, drops to 0 with the next
  // wanted one and is 1 again after the last dispatch.
  EXPECT_EQ(admin::SpentNotificationBatches(), 0u);
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  ASSERT_EQ(sink.Batches().size(), 1u);
  EXPECT_EQ(admin::SpentNotificationBatches(), 1u);
  // An event the advise does not want (a created message, here) leaves the batch alone.
  AddMail(Inbox(), u"b", admin::Arrival::kObjectCreated);
  EXPECT_EQ(admin::SpentNotificationBatches(), 1u);
  AddMail(Inbox(), u"c", admin::Arrival::kNewMail);
  EXPECT_EQ(admin::SpentNotificationBatches(), 0u);
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  ASSERT_EQ(sink.Batches().size(), 2u);
  EXPECT_EQ(sink.Batches()[1].events.size(), 1u);
  EXPECT_EQ(admin::SpentNotificationBatches(), 1u);
  // The sink is destroyed when the body returns, before TearDown logs off, so the advise has to
  // end here.
  EXPECT_EQ(session_->Unadvise(connection), S_OK);
}

TEST_F(NotificationsTest, AdviseOnAnEntryHearsOnlyOfIt) {
  RecordingSink sink;
  std::vector<BYTE> outbox = admin::EntryIdOf(Outbox());
  ULONG connection = 0;
  // Given an entry id, the advise is limited to that entry. For a folder this covers messages
  // created in it, as the event's id below shows, while the one added to the inbox stays unheard.
  ASSERT_EQ(session_->Advise(20, outbox.data(), fnevObjectCreated, &sink, &connection), S_OK);
  AddMail(Inbox(), u"elsewhere", admin::Arrival::kObjectCreated);
  const ObjectId here = AddMail(Outbox(), u"here", admin::Arrival::kObjectCreated);
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
  const auto batches = sink.Batches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].events.size(), 1u);
  EXPECT_EQ(batches[0].events[0].entryId, admin::EntryIdOf(here));
  // The flag is set by the loop in AdviseThread, not by the loop above, so false is right although
  // the sink did run inside a dispatch.
  EXPECT_TRUE(batches[0].insideDispatch == false);  // dispatched by this test's own loop
  EXPECT_EQ(session_->Unadvise(connection), S_OK);
}

}  // namespace
}  // namespace mapi_test
