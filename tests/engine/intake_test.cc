// Intake through the store's notifications and folder searches, with the engine's threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "tests/engine/receive_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Arrival;
using admin::Op;
using admin::Special;
using testing::ReceiveFixture;

class IntakeTest : public ReceiveFixture {
 protected:
  void SetUp() override {
    ReceiveFixture::SetUp();
    StartListening();
    admin::ClearCallLog();
  }
  std::size_t NotifiedReads(ObjectId message) const {
    return admin::CountCalls({Op::kGetProps, message, PR_SENDER_EMAIL_ADDRESS_W, {}});
  }
};

TEST_F(IntakeTest, ABatchQualifiesItsFirstMessageAndSearchesAtOnce) {
  testing::Script().reply = 1;  // deleted once delivered: no later record finds it again
  std::vector<ObjectId> messages;
  std::vector<admin::Event> batch;
  for (const char* n : {"1", "2", "3"}) {
    messages.push_back(Put(Inbox(), Transport(testing::KeySubject(n)), Arrival::kSilent));
    batch.push_back(admin::EventFor(messages.back(), fnevNewMail));
  }
  const DWORD start = ce::testing::Now();
  admin::RaiseEvents(device_, batch);
  Run(1000);

  // Marked, as the call log tells: the messages are gone by now.
  auto marks = [](ObjectId message) {
    return admin::CountCalls({Op::kSetProps, message, PR_CE_TAKEN, {}});
  };
  EXPECT_EQ(marks(messages[0]), 1u);
  EXPECT_EQ(marks(messages[1]), 0u);
  EXPECT_EQ(marks(messages[2]), 0u);
  EXPECT_EQ(NotifiedReads(messages[0]), 1u);
  EXPECT_EQ(NotifiedReads(messages[1]), 0u);
  EXPECT_EQ(ScanTimes(Inbox()), std::vector<DWORD>{start});
  // The search queues the folder's other transport messages; the notified one, already queued
  // or in flight, gets no second record.
  EXPECT_EQ(DeliveryCount(u"SM: 1;CN=k;"), 1u);
  EXPECT_EQ(DeliveryCount(u"SM: 2;CN=k;"), 1u);
  EXPECT_EQ(DeliveryCount(u"SM: 3;CN=k;"), 1u);
}

TEST_F(IntakeTest, ACreatedServiceFolderUnderTheSubtreeGetsItsFlagAgain) {
  const ULONG flagsTag = g_Transport.NamedPropTags[FolderSyncFlags];
  ASSERT_NE(flagsTag, 0u);
  const ObjectId service = admin::CreateFolder(Folder(Special::kIpmSubtree), u"Service E-Mail");
  Run(1000);
  EXPECT_EQ(admin::GetLong(service, flagsTag), std::optional<LONG>(1));

  const ObjectId elsewhere = admin::CreateFolder(Inbox(), u"Service E-Mail");
  Run(1000);
  EXPECT_FALSE(admin::GetLong(elsewhere, flagsTag).has_value());

  // However many notifications follow a created folder in its batch, nothing is searched.
  const ObjectId other = admin::CreateFolder(Inbox(), u"Other", false);
  const ObjectId message = Put(Inbox(), Transport(), Arrival::kSilent);
  admin::Event created = admin::EventFor(other, fnevObjectCreated);
  created.objectType = MAPI_FOLDER;
  admin::RaiseEvents(device_, {created, admin::EventFor(message, fnevNewMail),
                               admin::EventFor(message, fnevNewMail)});
  Run(70000);
  EXPECT_TRUE(ScanTimes(Inbox()).empty());
  EXPECT_FALSE(Marked(message));
  EXPECT_TRUE(Deliveries().empty());
}

TEST_F(IntakeTest, OutgoingMessagesAreIgnored) {
  const ObjectId mailed = Put(Outbox(), Transport(), Arrival::kNewMail);
  const ObjectId created = Put(Outbox(), Transport(), Arrival::kObjectCreated);
  Run(1000);
  EXPECT_FALSE(Marked(mailed));
  EXPECT_FALSE(Marked(created));
  EXPECT_EQ(admin::CountCalls(Op::kSessionOpenEntry, mailed), 0u);
  EXPECT_EQ(admin::CountCalls(Op::kSessionOpenEntry, created), 0u);
  EXPECT_TRUE(Deliveries().empty());

  // The same message created anywhere else is taken.
  const ObjectId incoming = Put(Inbox(), Transport(), Arrival::kObjectCreated);
  Run(1000);
  EXPECT_TRUE(Marked(incoming));
  EXPECT_EQ(Deliveries().size(), 1u);
}

// A process that sends and receives: the message each send creates in the Outbox is told
// apart by its parent folder in the notification alone, so the engine's threads make one
// comparison for it and nothing else, although its subject, class and key would qualify.
TEST_F(IntakeTest, ASendCostsTheEngineOneComparison) {
  const char16_t body[] = u"payload";
  ASSERT_EQ(SendInBody(u"far@example.com", u"SM: out;CN=k;", u"IPM.Note", body, 7), S_OK);
  Run(70000);  // long enough for any search it might have brought
  const DWORD self = GetCurrentThreadId();
  std::vector<Op> engineCalls;
  for (const admin::Call& call : admin::CallLog()) {
    if (call.thread != self && call.op != Op::kOnNotify) engineCalls.push_back(call.op);
  }
  EXPECT_EQ(engineCalls, std::vector<Op>{Op::kCompareEntryIDs});
  EXPECT_EQ(admin::CountCalls(Op::kOnNotify), 1u);
  EXPECT_TRUE(Deliveries().empty());
}

struct RuleCase {
  const char16_t* subject;
  const char16_t* messageClass;
  bool transport;  // passes the subject and class rules
  bool claimed;    // and carries the key "k"
};
// Subjects are distinct so each case is told apart in the deliveries.
const RuleCase kRules[] = {
    {u"SM: a;CN=k;", u"IPM.Note", true, true},
    {u"SM: b;CN=k;", u"ipm.note", true, true},
    {u"SM: c;CN=k;", u"IPM.Note.Custom.ServiceEmail", true, true},
    {u"SM: d;CN=k;", u"ipm.NOTE.custom.SERVICEEMAIL", true, true},
    {u"SM: SM: e;CN=k;", u"IPM.Note", true, true},
    {u"RE: SM: f;CN=k;", u"IPM.Note", false, false},
    {u" SM: g;CN=k;", u"IPM.Note", false, false},
    {u"sm: h;CN=k;", u"IPM.Note", false, false},
    {u"SM: i;CN=k;", u"IPM.Note.Custom.ServiceEmail2", false, false},
    {u"SM: j;CN=k;", u"IPM.Notes", false, false},
    {u"SM: l;CN=k;", u"IPM", false, false},
    {u"SM: m;CN=k;", u"", false, false},
    {u"SM: n;CN=k", u"IPM.Note", true, false},   // the key is not closed
    {u"SM: o;cn=k;", u"IPM.Note", true, false},  // ";CN=" is matched exactly
};

TEST_F(IntakeTest, SubjectAndClassRulesOnTheNotificationRoad) {
  for (const RuleCase& c : kRules) {
    SCOPED_TRACE(testing::Narrow(c.subject));
    const ObjectId message = Put(Inbox(), Transport(c.subject, c.messageClass));
    Run(1000);
    EXPECT_EQ(Marked(message), c.transport);
    EXPECT_EQ(DeliveryCount(c.subject), c.claimed ? 1u : 0u);
  }
}

TEST_F(IntakeTest, SubjectAndClassRulesOnTheSearchRoad) {
  std::vector<ObjectId> messages;
  for (const RuleCase& c : kRules) {
    messages.push_back(Put(Inbox(), Transport(c.subject, c.messageClass), Arrival::kSilent));
  }
  ScheduleMessageSearch(0);
  Run(1000);
  for (std::size_t i = 0; i < std::size(kRules); ++i) {
    const RuleCase& c = kRules[i];
    SCOPED_TRACE(testing::Narrow(c.subject));
    EXPECT_EQ(DeliveryCount(c.subject), c.claimed ? 1u : 0u);
    EXPECT_FALSE(Marked(messages[i]));  // the search road marks nothing
  }
  // It reads the contents table only and opens no message before delivery.
  const std::vector<admin::Call> columns = admin::FindCalls({Op::kSetColumns, Inbox(), {}, {}});
  ASSERT_EQ(columns.size(), 1u);
  EXPECT_EQ(columns[0].tags, (std::vector<ULONG>{PR_ENTRYID, PR_PARENT_ENTRYID, PR_SUBJECT_W,
                                                 PR_SENDER_EMAIL_ADDRESS_W, PR_MESSAGE_CLASS_W}));
  for (const admin::Call& rows : admin::FindCalls({Op::kQueryRows, Inbox(), {}, {}})) {
    EXPECT_EQ(rows.size, 10u);
  }
  EXPECT_EQ(admin::CountCalls(Op::kQueryRows, Inbox()), 3u);  // 10 + 4 rows, then the end
}

TEST_F(IntakeTest, TheMarkKeepsTheFlagsAndAddsRead) {
  admin::MessageSpec spec = Transport(u"SM: flags;CN=k;");
  spec.props.back() = admin::Prop::Long(PR_MESSAGE_FLAGS, 0x24);
  const ObjectId message = Put(Inbox(), spec);
  Run(1000);
  EXPECT_EQ(admin::GetLong(message, PR_MESSAGE_FLAGS), std::optional<LONG>(0x25));
  const std::vector<admin::Call> writes = admin::FindCalls({Op::kSetProps, message, {}, {}});
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes[0].tags, (std::vector<ULONG>{PR_MESSAGE_FLAGS, PR_CE_TAKEN}));
}

TEST_F(IntakeTest, UnreadableFlagsAreMarkedAsReadOnly) {
  const ObjectId message = Put(Inbox(), Transport(u"SM: unread;CN=k;"), Arrival::kSilent);
  admin::SetProps(message, {admin::Prop::Long(PR_MESSAGE_FLAGS, 0x24)});
  admin::PropertyError(message, PR_MESSAGE_FLAGS, 1000);
  admin::RaiseEvents(device_, {admin::EventFor(message, fnevNewMail)});
  Run(31000);
  admin::ClearFaults();
  EXPECT_EQ(admin::GetLong(message, PR_MESSAGE_FLAGS), std::optional<LONG>(MSGFLAG_READ));
  EXPECT_TRUE(admin::GetProp(message, PR_CE_TAKEN)->AsBool());
}

TEST_F(IntakeTest, AnUnclaimedKeyIsMarkedButNotQueued) {
  const ObjectId message = Put(Inbox(), Transport(u"SM: x;CN=other;"));
  Run(70000);
  EXPECT_TRUE(Marked(message));
  {
    std::lock_guard<std::mutex> hold(testing::Script().lock);
    EXPECT_EQ(testing::Script().filtered, std::vector<std::u16string>{u"other"});
  }
  EXPECT_TRUE(Deliveries().empty());
  EXPECT_TRUE(ScanTimes(Inbox()).empty());
  EXPECT_EQ(Engine()->PendingQueue.SizeHint(), 0u);
}

// The dispatcher is held reading a status that keeps failing (100 ms an attempt) while a search
// finds 65 messages: 64 fill PendingQueue and the last one finds no room.
class FullQueueTest : public IntakeTest {
 protected:
  // attempts: how often the status of the first record, and of the second, fails to read.
  void FillWhileHeld(unsigned attempts) {
    testing::Script().reply = 1;  // delete what was delivered, so the folder empties
    const ObjectId first = Put(Inbox(), Transport(testing::KeySubject("first")), Arrival::kSilent);
    admin::PropertyError(first, PR_MSG_STATUS, attempts);
    admin::RaiseEvents(device_, {admin::EventFor(first, fnevNewMail)});
    Run(1000);
    for (int n = 1; n <= 65; ++n) {
      const ObjectId message =
          Put(Inbox(), Transport(testing::KeySubject(std::to_string(n))), Arrival::kSilent);
      if (n == 1) admin::PropertyError(message, PR_MSG_STATUS, attempts);
    }
    ScheduleMessageSearch(0);
    Run(1000);
    EXPECT_EQ(Engine()->PendingQueue.SizeHint(), 64u);
  }
};

// Held about 58 s in all: the search in 30000 ms comes while the queue is still full, finds
// room for the last one (one record was taken up meanwhile) and queues it.
TEST_F(FullQueueTest, ASearchFollowsIn30SecondsWhileTheQueueStaysFull) {
  FillWhileHeld(290);
  Run(70000);
  const std::vector<DWORD> scans = ScanTimes(Inbox());
  ASSERT_GE(scans.size(), 2u);
  EXPECT_EQ(scans[1] - scans[0], 30000u);
  EXPECT_TRUE(admin::Contents(Inbox()).empty());
  EXPECT_EQ(Deliveries().size(), 66u) << "each once";
}

// Held 10 s: once the dispatcher has emptied the queue a search runs at once, instead of when
// the 30000 ms are up, and brings the last one; the 30000 ms search is not run as well.
TEST_F(FullQueueTest, ASearchRunsAsSoonAsTheDispatcherHasEmptiedTheQueue) {
  FillWhileHeld(100);
  Run(40000);
  const std::vector<DWORD> scans = ScanTimes(Inbox());
  const std::vector<testing::Delivered> delivered = Deliveries();
  ASSERT_EQ(delivered.size(), 66u) << "each once";
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_LT(scans[1] - scans[0], 30000u);
  EXPECT_EQ(scans[1], delivered[64].time);  // the last of the 64 queued
  EXPECT_EQ(delivered[65].subject, testing::KeySubject("65"));
  EXPECT_TRUE(admin::Contents(Inbox()).empty());
}

// A search finds every message still in the folders. One already waiting on PendingQueue, or
// in the dispatcher's hands, gets no second record, and the listeners are not asked about it
// again: each is delivered once.
TEST_F(IntakeTest, ASearchQueuesNoSecondRecordOfAMessageQueuedOrInFlight) {
  auto offered = [] {
    std::lock_guard<std::mutex> hold(testing::Script().lock);
    return testing::Script().filtered.size();
  };
  testing::Script().reply = 0;  // kept: every message stays in the folder
  const ObjectId first = Put(Inbox(), Transport(testing::KeySubject("first")), Arrival::kSilent);
  admin::PropertyError(first, PR_MSG_STATUS, 50);  // in the dispatcher's hands for 5 s
  admin::RaiseEvents(device_, {admin::EventFor(first, fnevNewMail)});
  Run(100);
  const ObjectId second = Put(Inbox(), Transport(testing::KeySubject("second")), Arrival::kSilent);
  ScheduleMessageSearch(0);  // queues the second; the first is in flight
  Run(100);
  const std::size_t offeredBefore = offered();
  ScheduleMessageSearch(0);  // the second is queued, the first still in flight
  Run(100);
  EXPECT_EQ(ScanTimes(Inbox()).size(), 2u);
  EXPECT_EQ(offered(), offeredBefore);
  EXPECT_EQ(Engine()->PendingQueue.SizeHint(), 1u);
  Run(10000);
  EXPECT_EQ(DeliveryCount(testing::KeySubject("first")), 1u);
  EXPECT_EQ(DeliveryCount(testing::KeySubject("second")), 1u);
  // One record each: the dispatcher opened each message once.
  const DWORD dispatcher = admin::FindCalls({Op::kGetProps, first, PR_MSG_STATUS, {}})[0].thread;
  EXPECT_EQ(admin::CountCalls({Op::kSessionOpenEntry, first, {}, dispatcher}), 1u);
  EXPECT_EQ(admin::CountCalls({Op::kSessionOpenEntry, second, {}, dispatcher}), 1u);
  // A later search offers the kept messages again, as before.
  ScheduleMessageSearch(0);
  Run(1000);
  EXPECT_EQ(DeliveryCount(testing::KeySubject("first")), 2u);
  EXPECT_EQ(DeliveryCount(testing::KeySubject("second")), 2u);
}

TEST_F(IntakeTest, AFolderChangingWhileScannedIsSearchedAgainIn60Seconds) {
  const ObjectId message = Put(Inbox(), Transport(), Arrival::kSilent);
  const admin::FaultId grows = admin::ChangeRowCountAfterRead(Inbox(), 1);
  ScheduleMessageSearch(0);
  Run(1000);
  EXPECT_EQ(DeliveryCount(u"SM: hello;CN=k;"), 1u);  // queued all the same
  Run(60000);
  admin::RemoveFault(grows);
  const std::vector<DWORD> scans = ScanTimes(Inbox());
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans[1] - scans[0], 60000u);
  EXPECT_TRUE(admin::Exists(message));
}

// A failed contents-table read is made again 100 ms later, up to four reads in all, and the
// scan goes on from the row where it stood; four failures in a row break the scan off, and
// the folder is searched again in 60000 ms.
TEST_F(IntakeTest, AFailedReadIsMadeAgainAndOnlyAPersistingFailureBreaksTheScanOff) {
  struct Case {
    unsigned failures;
    std::size_t deliveredAtOnce;
    std::size_t scans;
    std::size_t deliveredInAll;
  };
  const Case cases[] = {
      {1, 12, 1, 12},
      {3, 12, 1, 12},
      {4, 10, 2, 22},  // the first batch only, then all twelve, the first ten a second time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failures);
    testing::Script().delivered.clear();
    std::vector<ObjectId> messages;
    for (int n = 0; n < 12; ++n) {
      messages.push_back(
          Put(Inbox(), Transport(testing::KeySubject(std::to_string(n))), Arrival::kSilent));
    }
    admin::ClearCallLog();
    const admin::FaultId fault =
        admin::FailCall(Op::kQueryRows, Inbox(), 2, MAPI_E_BUSY, c.failures);
    ScheduleMessageSearch(0);
    Run(1000);
    EXPECT_EQ(Deliveries().size(), c.deliveredAtOnce);
    const std::vector<admin::Call> reads = admin::FindCalls({Op::kQueryRows, Inbox(), {}, {}});
    ASSERT_GE(reads.size(), 1u + c.failures);
    for (unsigned i = 1; i <= c.failures; ++i) EXPECT_EQ(reads[i].result, MAPI_E_BUSY);
    // Each failed read but a fourth is made again 100 ms later.
    for (unsigned i = 1; i <= std::min(c.failures, 3u); ++i) {
      EXPECT_EQ(reads[i + 1].time - reads[i].time, 100u);
    }
    Run(60000);
    admin::RemoveFault(fault);
    const std::vector<DWORD> scans = ScanTimes(Inbox());
    ASSERT_EQ(scans.size(), c.scans);
    if (c.scans > 1) {
      EXPECT_EQ(scans[1] - reads[c.failures].time, 60000u);  // from the scan that broke off
    }
    EXPECT_EQ(Deliveries().size(), c.deliveredInAll);
    for (ObjectId message : messages) admin::DeleteObject(message);
  }
}

// A ServiceFolder that exists but could not be opened is searched again in 60000 ms; a store
// without one is not (see the service folder's own tests).
TEST_F(IntakeTest, AServiceFolderThatCannotBeOpenedIsSearchedAgain) {
  UninitializeTransport();
  const ObjectId service =
      admin::CreateFolder(Folder(Special::kIpmSubtree), u"Service E-Mail", false);
  ASSERT_EQ(InitializeTransport(), S_OK);
  UnregisterListener(listener_);
  StartListening();
  Put(service, Transport(u"SM: service;CN=k;"), Arrival::kSilent);
  const admin::FaultId fault = admin::FailCall(Op::kOpenEntry, service, 1, MAPI_E_BUSY);
  const DWORD start = ce::testing::Now();
  ScheduleMessageSearch(0);
  Run(1000);
  EXPECT_EQ(admin::FaultHits(fault), 1u);
  EXPECT_TRUE(Deliveries().empty());
  Run(60000);
  const std::vector<DWORD> scans = ScanTimes(service);
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0] - start, 60000u);
  EXPECT_EQ(DeliveryCount(u"SM: service;CN=k;"), 1u);
}

TEST_F(IntakeTest, AMessageWithoutSenderIsFoundBySearchWithANullSender) {
  admin::MessageSpec spec = Transport(u"SM: nobody;CN=k;");
  spec.props.erase(spec.props.begin() + 2);  // the sender address
  const DWORD start = ce::testing::Now();
  const ObjectId message = Put(Inbox(), spec);
  Run(31000);
  EXPECT_FALSE(Marked(message));
  EXPECT_TRUE(Deliveries().empty());
  EXPECT_TRUE(ScanTimes(Inbox()).empty());
  // The notification road gave up after its 30000 ms bound.
  const std::vector<admin::Call> reads =
      admin::FindCalls({Op::kGetProps, message, PR_SENDER_EMAIL_ADDRESS_W, {}});
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.size(), 302u);
  EXPECT_EQ(reads.back().time - start, 30100u);

  ScheduleMessageSearch(0);
  Run(1000);
  const std::vector<testing::Delivered> delivered = Deliveries();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_FALSE(delivered[0].hasSender);
  EXPECT_EQ(delivered[0].subject, u"SM: nobody;CN=k;");
}

TEST_F(IntakeTest, TheServiceFolderIsSearchedBeforeTheIncomingFolder) {
  UninitializeTransport();
  // A fresh transport and engine that know the folder from the start.
  const ObjectId service =
      admin::CreateFolder(Folder(Special::kIpmSubtree), u"Service E-Mail", false);
  ASSERT_EQ(InitializeTransport(), S_OK);
  UnregisterListener(listener_);
  StartListening();
  Put(service, Transport(u"SM: service;CN=k;"), Arrival::kSilent);
  Put(Inbox(), Transport(u"SM: inbox;CN=k;"), Arrival::kSilent);
  admin::ClearCallLog();
  ScheduleMessageSearch(0);
  Run(1000);
  const std::vector<admin::Call> tables = admin::FindCalls({Op::kGetContentsTable, {}, {}, {}});
  ASSERT_EQ(tables.size(), 2u);
  EXPECT_EQ(tables[0].object, service);
  EXPECT_EQ(tables[1].object, Inbox());
  const std::vector<testing::Delivered> delivered = Deliveries();
  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0].subject, u"SM: service;CN=k;");
  EXPECT_EQ(delivered[1].subject, u"SM: inbox;CN=k;");
}

}  // namespace
}  // namespace tarnmail
