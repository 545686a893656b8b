// Delivery and retry through the store's controls, with the engine's threads.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/sync_state.h"
#include "platform/ce/registry_admin.h"
#include "platform/mapi/msg_status.h"
#include "tests/engine/receive_fixture.h"
#include "tests/engine/worker_thread.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Arrival;
using admin::Op;
using testing::KeySubject;
using testing::ReceiveFixture;

class DeliveryTest : public ReceiveFixture {
 protected:
  void SetUp() override {
    ReceiveFixture::SetUp();
    ce::admin::RegistryClear();
  }
  void TearDown() override {
    ReceiveFixture::TearDown();
    ce::admin::RegistryClear();
  }
  static ULONG Status(ObjectId object) {
    return static_cast<ULONG>(admin::GetLong(object, PR_MSG_STATUS).value_or(0));
  }
  static std::vector<DWORD> StatusReadTimes(ObjectId message) {
    std::vector<DWORD> times;
    for (const admin::Call& call : admin::FindCalls({Op::kGetProps, message, PR_MSG_STATUS, {}})) {
      times.push_back(call.time);
    }
    return times;
  }
  static std::size_t Writes(ObjectId object) { return admin::CountCalls(Op::kSetProps, object); }
  static void SetSyncing(bool busy) {
    ce::admin::RegistrySetDword(kSyncStateKey, kSyncStateValue, busy ? 1 : 0);
  }
};

TEST_F(DeliveryTest, DeliversWithTheRecordsTextsAndTheDataInsideTheCallback) {
  StartListening();
  const ObjectId message = Put(Inbox(), Transport(KeySubject("body"), u"IPM.Note", "payload"));
  Run(1000);
  const std::vector<testing::Delivered> delivered = Deliveries();
  ASSERT_EQ(delivered.size(), 1u);
  const testing::Delivered& d = delivered[0];
  EXPECT_TRUE(d.hasSender);
  EXPECT_EQ(d.sender, u"far@end");
  EXPECT_EQ(d.subject, KeySubject("body"));
  EXPECT_EQ(d.messageClass, u"IPM.Note");
  EXPECT_EQ(d.payload, std::string(testing::kStart) + "payload" + testing::kEnd);
  EXPECT_EQ(d.entryId, admin::EntryIdOf(message));
  EXPECT_EQ(d.kind, 0u);
  EXPECT_EQ(d.deleted, 0);
  EXPECT_EQ(admin::ParentOf(message), Inbox());  // answered 0: kept
}

TEST_F(DeliveryTest, TheCallbacksAnswerDecidesWhatIsLeft) {
  StartListening();
  struct Case {
    int32_t reply;
    const char* name;
  };
  for (const Case& c :
       {Case{0, "kept"}, Case{1, "deleted"}, Case{2, "moved"}, Case{3, "declined"}}) {
    SCOPED_TRACE(c.name);
    testing::Script().reply = c.reply;
    admin::ClearCallLog();
    const DWORD start = ce::testing::Now();
    const ObjectId message = Put(Inbox(), Transport(KeySubject(c.name)));
    Run(1000);
    EXPECT_EQ(DeliveryCount(KeySubject(c.name)), 1u);
    switch (c.reply) {
      case 0:
      case 3:
        EXPECT_EQ(admin::ParentOf(message), Inbox());
        break;
      case 1:
        EXPECT_FALSE(admin::Exists(message));
        EXPECT_TRUE(admin::Contents(DeletedItems()).empty());
        break;
      case 2: {
        EXPECT_EQ(admin::ParentOf(message), DeletedItems());
        const std::optional<admin::Prop> mark =
            admin::GetProp(message, g_Transport.NamedPropTags[PermanentDelete]);
        ASSERT_TRUE(mark.has_value());
        EXPECT_TRUE(mark->AsBool());
        break;
      }
    }
    // Only an answer outside 0, 1 and 2 brings a search, 30000 ms later.
    Run(30000);
    const std::vector<DWORD> scans = ScanTimes(Inbox());
    if (c.reply == 3) {
      ASSERT_EQ(scans.size(), 1u);
      EXPECT_EQ(scans[0] - start, 30000u);
      testing::Script().reply = 0;
      Run(100);
      EXPECT_EQ(DeliveryCount(KeySubject(c.name)), 2u);  // offered again by that search
    } else {
      EXPECT_TRUE(scans.empty());
    }
  }
}

TEST_F(DeliveryTest, ACallbackMayRemoveItsMessageAndAskIsDeleted) {
  StartListening();
  struct Case {
    uint8_t hard;  // how the callback removes its own message
    int32_t reply;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 1}, Case{0, 2}, Case{1, 0}}) {
    SCOPED_TRACE(
        testing::Narrow(KeySubject("self" + std::to_string(c.hard) + std::to_string(c.reply))));
    std::vector<uint8_t> seen;
    testing::Script().during = [&](IncomingMessage* record, const testing::Delivered& d) {
      seen.push_back(IsDeleted(record));
      EXPECT_EQ(
          DeleteMessageFromStore(d.entryId.data(), static_cast<uint32_t>(d.entryId.size()), c.hard),
          S_OK);
      seen.push_back(IsDeleted(record));
      return c.reply;
    };
    const ObjectId message = Put(
        Inbox(), Transport(KeySubject("self" + std::to_string(c.hard) + std::to_string(c.reply))));
    Run(1000);
    EXPECT_EQ(seen, (std::vector<uint8_t>{0, 1}));
    if (c.hard != 0 || c.reply == 1) {
      EXPECT_FALSE(admin::Exists(message));
    } else {
      EXPECT_EQ(admin::ParentOf(message), DeletedItems());
    }
    testing::Script().during = nullptr;
  }
  EXPECT_TRUE(ScanTimes(Inbox()).empty());
}

TEST_F(DeliveryTest, ACallbackMayUnregisterItsOwnListener) {
  StartListening();
  testing::Script().during = [this](IncomingMessage*, const testing::Delivered&) {
    UnregisterListener(listener_);
    listener_ = nullptr;
    return 2;
  };
  const ObjectId message = Put(Inbox(), Transport(KeySubject("gone")));
  Run(1000);
  EXPECT_EQ(Deliveries().size(), 1u);
  EXPECT_EQ(listener_, nullptr);
  EXPECT_EQ(admin::ParentOf(message), DeletedItems());
  // Nobody listens any more.
  Put(Inbox(), Transport(KeySubject("after")));
  Run(1000);
  EXPECT_EQ(Deliveries().size(), 1u);
}

// While a DeliveryCallback and the removal after it run, an UnregisterListener of that
// listener on another thread cannot complete.
TEST_F(DeliveryTest, UnregisteringElsewhereWaitsForTheCallbackAndItsRemoval) {
  StartListening();
  struct Shared {
    std::mutex lock;
    std::optional<testing::WorkerThread> other;
    bool returned = false;
    bool goneWhenReturned = false;
  } shared;
  ObjectId message = 0;
  testing::Script().during = [&](IncomingMessage*, const testing::Delivered&) {
    {
      std::lock_guard<std::mutex> hold(shared.lock);
      shared.other.emplace(
          [&] {
            UnregisterListener(listener_);
            std::lock_guard<std::mutex> inner(shared.lock);
            shared.goneWhenReturned = !admin::Exists(message);
            shared.returned = true;
          },
          "unregister");
    }
    Sleep(5000);  // long enough for the other thread to try
    return 1;
  };
  message = Put(Inbox(), Transport(KeySubject("held")), Arrival::kSilent);
  admin::RaiseEvents(device_, {admin::EventFor(message, fnevNewMail)});
  Run(10000);
  {
    std::lock_guard<std::mutex> hold(shared.lock);
    ASSERT_TRUE(shared.other.has_value());
  }
  shared.other->Join();
  EXPECT_TRUE(shared.returned);
  EXPECT_TRUE(shared.goneWhenReturned);  // the removal came first
  EXPECT_EQ(Deliveries().size(), 1u);
  listener_ = nullptr;
}

TEST_F(DeliveryTest, AFilterAnswerOtherThanZeroLeavesTheMessageAndSearchesIn30Seconds) {
  testing::Script().filterAnswers[u"k"] = 1;
  StartListening();
  const DWORD start = ce::testing::Now();
  const ObjectId message = Put(Inbox(), Transport());
  Run(1000);
  EXPECT_TRUE(Deliveries().empty());
  EXPECT_EQ(admin::ParentOf(message), Inbox());
  EXPECT_EQ(admin::CountCalls(Op::kDeleteMessages), 0u);
  Run(30000);
  const std::vector<DWORD> scans = ScanTimes(Inbox());
  ASSERT_EQ(scans.size(), 1u);
  EXPECT_EQ(scans[0] - start, 30000u);
  EXPECT_TRUE(Deliveries().empty());
}

// Parked while incomplete, polled at the retry interval of the version, delivered once the
// device completes it.
struct RetryCase {
  DWORD major;
  DWORD interval;
};
class RetryTest : public DeliveryTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTest, AnIncompleteMessageIsRequestedParkedAndRetried) {
  ce::testing::SetOsVersion(GetParam().major, 21);
  StartListening();
  const DWORD start = ce::testing::Now();
  const ObjectId message = Put(Inbox(), Transport(KeySubject("partial"), u"IPM.Note", "data",
                                                  kMsgStatusPlainBody | 0x00090000));
  Run(100);
  // Requested: 0x00001000 set, 0x00080000 cleared; the record waits on RetryQueue.
  EXPECT_EQ(Status(message), kMsgStatusPlainBody | 0x00010000 | MSGSTATUS_REMOTE_DOWNLOAD);
  EXPECT_TRUE(Deliveries().empty());
  EXPECT_EQ(Engine()->RetryQueue.SizeHint(), 1u);

  Run(3 * GetParam().interval);
  const std::vector<DWORD> reads = StatusReadTimes(message);
  ASSERT_GE(reads.size(), 4u);
  // The status read and the request's own read come first, then one read per pass.
  EXPECT_EQ(reads[0], start);
  EXPECT_EQ(reads[1], start);
  for (std::size_t i = 2; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i] - reads[i - 1], GetParam().interval) << i;
  }
  EXPECT_TRUE(Deliveries().empty());
  // Already requested: the passes write nothing more.
  EXPECT_EQ(Writes(message), 2u);  // the intake's mark and the request

  admin::SetProps(message, {admin::Prop::Long(PR_MSG_STATUS, kMsgStatusPlainBody)});
  Run(GetParam().interval);
  EXPECT_EQ(Deliveries().size(), 1u);
  EXPECT_EQ(Engine()->RetryQueue.SizeHint(), 0u);
  Run(3 * GetParam().interval);
  EXPECT_EQ(Deliveries().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Versions, RetryTest,
                         ::testing::Values(RetryCase{5, 2000}, RetryCase{4, 10000}));

TEST_F(DeliveryTest, DownloadRequestsFollowTheStatusBits) {
  StartListening();
  struct Case {
    const char* name;
    ULONG status;
    bool requested;
  };
  const Case cases[] = {
      {"part missing", 0x00010000, true},
      {"attachment missing, already requested", 0x04001000, true},
      {"attachment requested too", 0x04201000, false},
      {"already requested", 0x00011000, false},
      {"requested, attachment flag alone", 0x00201000 | 0x00100000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ObjectId message = Put(Inbox(), Transport(KeySubject(c.name), u"IPM.Note", "data",
                                                    kMsgStatusPlainBody | c.status));
    Run(100);
    EXPECT_EQ(Writes(message), c.requested ? 2u : 1u);  // the mark, then the request
    if (c.requested) {
      EXPECT_EQ(Status(message),
                ((kMsgStatusPlainBody | c.status) & ~0x00080000u) | MSGSTATUS_REMOTE_DOWNLOAD);
    }
    EXPECT_EQ(DeliveryCount(KeySubject(c.name)), 0u);
  }
}

TEST_F(DeliveryTest, TheFirstAttachmentIsRequestedWhenItIsNotOnTheDevice) {
  StartListening();
  struct Case {
    const char* name;
    bool withData;  // data on the device gives the attachment its size
    bool attachmentRequested;
  };
  for (const Case& c : {Case{"sized", true, false}, Case{"unsized", false, true}}) {
    SCOPED_TRACE(c.name);
    admin::MessageSpec spec =
        Transport(KeySubject(c.name), u"IPM.Note", "data", kMsgStatusPlainBody | 0x04000000);
    admin::AttachmentSpec attachment;
    attachment.fileName = u"other.bin";
    if (c.withData) attachment.data = std::vector<BYTE>{1, 2, 3};
    attachment.status = 0;
    spec.attachments.push_back(attachment);
    const ObjectId message = Put(Inbox(), spec);
    Run(100);
    const ObjectId first = admin::Attachments(message).at(0);
    const ULONG requested = kMsgStatusPlainBody | 0x04000000 | MSGSTATUS_REMOTE_DOWNLOAD;
    if (c.attachmentRequested) {
      EXPECT_EQ(Status(first), MSGSTATUS_REMOTE_DOWNLOAD);
      EXPECT_EQ(Status(message), requested | kMsgStatusAttachmentRequested);
    } else {
      EXPECT_EQ(Writes(first), 0u);
      EXPECT_EQ(Status(message), requested);
    }
  }
}

// The request's own status read gives nothing: the status stays as the device wrote it
// instead of being overwritten with the attachment bit alone.
TEST_F(DeliveryTest, ARequestThatCannotReadTheStatusWritesNothing) {
  StartListening();
  const ULONG incomplete = kMsgStatusPlainBody | 0x04000000;
  admin::MessageSpec spec = Transport(KeySubject("unread status"), u"IPM.Note", "data", incomplete);
  admin::AttachmentSpec attachment;
  attachment.fileName = u"message.dat";
  spec.attachments.push_back(attachment);
  const ObjectId message = Put(Inbox(), spec, Arrival::kSilent);
  // Reads of the message: intake's three properties, its flags, the status, the request's.
  admin::SucceedWithoutObject(Op::kGetProps, message, 4);
  const DWORD start = ce::testing::Now();
  admin::RaiseEvents(device_, {admin::EventFor(message, fnevNewMail)});
  Run(100);
  EXPECT_EQ(Status(message), incomplete);
  EXPECT_EQ(Writes(admin::Attachments(message).at(0)), 0u);
  EXPECT_EQ(Engine()->RetryQueue.SizeHint(), 1u);  // parked all the same
  // The next pass requests it properly; the failed request also brought a search.
  Run(2000);
  EXPECT_EQ(Status(message),
            incomplete | MSGSTATUS_REMOTE_DOWNLOAD | kMsgStatusAttachmentRequested);
  Run(30000);
  EXPECT_EQ(ScanTimes(Inbox()), std::vector<DWORD>{start + 30000});
  EXPECT_TRUE(Deliveries().empty());
}

TEST_F(DeliveryTest, ASecondRecordOfAParkedMessageIsDroppedUnopened) {
  StartListening();
  const DWORD start = ce::testing::Now();
  const ObjectId message = Put(Inbox(), Transport(KeySubject("parked"), u"IPM.Note", "data",
                                                  kMsgStatusPlainBody | 0x00010000));
  Run(1000);
  ASSERT_EQ(Engine()->RetryQueue.SizeHint(), 1u);
  const std::size_t opens = admin::CountCalls(Op::kSessionOpenEntry, message);
  ScheduleMessageSearch(0);  // queues a second record between two retry passes
  Run(500);
  ASSERT_EQ(ScanTimes(Inbox()), std::vector<DWORD>{start + 1000});
  // The new record wakes the dispatcher, whose pass retries the parked record once; the
  // second record itself is never opened.
  EXPECT_EQ(admin::CountCalls(Op::kSessionOpenEntry, message), opens + 1);
  EXPECT_EQ(Engine()->RetryQueue.SizeHint(), 1u);
  EXPECT_EQ(Engine()->PendingQueue.SizeHint(), 0u);
  Run(60000);
  EXPECT_EQ(ScanTimes(Inbox()).size(), 1u);  // nothing was scheduled for it
}

// Two messages under one subject are two messages: the second is parked beside the first
// instead of being taken for a second record of it, and both arrive once complete.
TEST_F(DeliveryTest, AnotherMessageWithTheParkedSubjectIsParkedToo) {
  StartListening();
  const ULONG partial = kMsgStatusPlainBody | 0x00010000;
  const ObjectId first = Put(Inbox(), Transport(KeySubject("same"), u"IPM.Note", "1", partial));
  Run(1000);
  ASSERT_EQ(Engine()->RetryQueue.SizeHint(), 1u);
  const ObjectId second = Put(Inbox(), Transport(KeySubject("same"), u"IPM.Note", "2", partial));
  Run(500);
  EXPECT_EQ(Engine()->RetryQueue.SizeHint(), 2u);
  EXPECT_NE(Status(second) & MSGSTATUS_REMOTE_DOWNLOAD, 0u) << "its own download was asked for";
  for (ObjectId message : {first, second}) {
    admin::SetProps(message, {admin::Prop::Long(PR_MSG_STATUS, kMsgStatusPlainBody)});
  }
  Run(2500);
  std::vector<std::string> payloads;
  for (const testing::Delivered& d : Deliveries()) payloads.push_back(d.payload);
  ASSERT_EQ(payloads.size(), 2u);
  EXPECT_NE(payloads[0], payloads[1]) << "each message once";
}

// When the session cannot compare the two ids, the record counts as the parked message's
// (dropped unopened, as before) and a search in 30000 ms looks again.
TEST_F(DeliveryTest, AnUnsureComparisonDropsTheRecordAndSearchesAgain) {
  StartListening();
  const ULONG partial = kMsgStatusPlainBody | 0x00010000;
  Put(Inbox(), Transport(KeySubject("same"), u"IPM.Note", "1", partial));
  Run(1000);
  ASSERT_EQ(Engine()->RetryQueue.SizeHint(), 1u);
  const ObjectId second =
      Put(Inbox(), Transport(KeySubject("same"), u"IPM.Note", "2", partial), Arrival::kSilent);
  const admin::FaultId fault =
      admin::FailCall(Op::kCompareEntryIDs, admin::kAnyObject, 1, MAPI_E_BUSY);
  const DWORD searched = ce::testing::Now();
  ScheduleMessageSearch(0);
  Run(500);
  EXPECT_EQ(admin::FaultHits(fault), 1u);
  EXPECT_EQ(Engine()->RetryQueue.SizeHint(), 1u);
  EXPECT_EQ(admin::CountCalls(Op::kSessionOpenEntry, second), 0u);
  Run(31000);
  const std::vector<DWORD> scans = ScanTimes(Inbox());
  ASSERT_EQ(scans.size(), 2u);
  EXPECT_EQ(scans[1] - searched, 30000u);
  EXPECT_EQ(Engine()->RetryQueue.SizeHint(), 2u) << "found again and parked";
}

TEST_F(DeliveryTest, WhileTheDeviceSynchronisesTenPassesAreSkipped) {
  SetSyncing(true);
  StartListening();
  const DWORD start = ce::testing::Now();
  const ObjectId message = Put(Inbox(), Transport(KeySubject("busy"), u"IPM.Note", "data",
                                                  kMsgStatusPlainBody | 0x00010000));
  Run(50000);
  // No download is requested while it synchronises; the eleventh pass runs.
  EXPECT_EQ(Writes(message), 1u);  // the mark only
  EXPECT_EQ(StatusReadTimes(message), (std::vector<DWORD>{start, start + 22000, start + 44000}));
  SetSyncing(false);
  admin::SetProps(message, {admin::Prop::Long(PR_MSG_STATUS, kMsgStatusPlainBody)});
  Run(22000);
  EXPECT_EQ(Deliveries().size(), 1u);
}

TEST_F(DeliveryTest, ARecordWhoseKeyNobodyClaimsAnyMoreIsDropped) {
  StartListening();
  // Claimed at intake, let go of by the time the dispatcher asks again.
  testing::Script().answerSequence[u"late"] = {0};
  const ObjectId message = Put(Inbox(), Transport(u"SM: x;CN=late;"));
  Run(61000);
  {
    std::lock_guard<std::mutex> hold(testing::Script().lock);
    EXPECT_EQ(testing::Script().filtered, (std::vector<std::u16string>{u"late", u"late"}));
  }
  EXPECT_TRUE(Deliveries().empty());
  EXPECT_TRUE(ScanTimes(Inbox()).empty());
  EXPECT_EQ(admin::ParentOf(message), Inbox());
  EXPECT_EQ(admin::CountCalls(Op::kSessionOpenEntry, message), 1u);  // intake's only
}

TEST_F(DeliveryTest, FailuresToOpenOrReadBringASearchIn30Seconds) {
  StartListening();
  const DWORD start = ce::testing::Now();
  const ObjectId message = Put(Inbox(), Transport(KeySubject("flaky")), Arrival::kSilent);
  // The dispatcher's open (the second of the message) fails once.
  admin::FailCall(Op::kSessionOpenEntry, message, 2, MAPI_E_BUSY);
  admin::RaiseEvents(device_, {admin::EventFor(message, fnevNewMail)});
  Run(1000);
  EXPECT_TRUE(Deliveries().empty());
  Run(30000);
  ASSERT_EQ(ScanTimes(Inbox()), std::vector<DWORD>{start + 30000});
  EXPECT_EQ(Deliveries().size(), 1u);
}

}  // namespace
}  // namespace tarnmail
