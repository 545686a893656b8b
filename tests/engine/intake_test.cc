// Intake through the store's notifications and folder searches, with the engine's threads.
#include <gtest/gtest.h>

#include <algorithm>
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
  std::vector<ObjectId> messages;
  std::vector<admin::Event> batch;
  for (const char* n : {"1", "2", "3"}) {
    messages.push_back(Put(Inbox(), Transport(testing::KeySubject(n)), Arrival::kSilent));
    batch.push_back(admin::EventFor(messages.back(), fnevNewMail));
  }
  const DWORD start = ce::testing::Now();
  admin::RaiseEvents(device_, batch);
  Run(1000);

  EXPECT_TRUE(Marked(messages[0]));
  EXPECT_FALSE(Marked(messages[1]));
  EXPECT_FALSE(Marked(messages[2]));
  EXPECT_EQ(NotifiedReads(messages[0]), 1u);
  EXPECT_EQ(NotifiedReads(messages[1]), 0u);
  EXPECT_EQ(ScanTimes(Inbox()), std::vector<DWORD>{start});
  // The search queues every transport message of the folder, the notified one included.
  EXPECT_EQ(DeliveryCount(u"SM: 1;CN=k;"), 2u);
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

// The first message keeps the dispatcher busy reading its status for about 25 s, so the
// search fills PendingQueue to its 64 records.
TEST_F(IntakeTest, AFullPendingQueueBringsASearchIn30Seconds) {
  testing::Script().reply = 1;  // delete what was delivered, so the folder empties
  const ObjectId first = Put(Inbox(), Transport(testing::KeySubject("first")), Arrival::kSilent);
  admin::PropertyError(first, PR_MSG_STATUS, 250);
  admin::RaiseEvents(device_, {admin::EventFor(first, fnevNewMail)});
  Run(1000);
  for (int n = 1; n <= 64; ++n) {
    Put(Inbox(), Transport(testing::KeySubject(std::to_string(n))), Arrival::kSilent);
  }
  ScheduleMessageSearch(0);
  Run(1000);
  EXPECT_EQ(Engine()->PendingQueue.SizeHint(), 64u);

  Run(40000);
  const std::vector<DWORD> scans = ScanTimes(Inbox());
  ASSERT_GE(scans.size(), 2u);
  EXPECT_EQ(scans[1] - scans[0], 30000u);
  EXPECT_TRUE(admin::Contents(Inbox()).empty());
  // Every message was delivered once; the first also came by its notification.
  const std::vector<testing::Delivered> delivered = Deliveries();
  EXPECT_EQ(delivered.size(), 65u);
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
