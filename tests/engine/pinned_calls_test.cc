// Orders, fixed arguments, the checks made while the store is still open but no longer ready,
// and the rules that decide whether a failure brings a search, each read from the store's
// call log or the engine's fields. The engine is built but not started: its intake and
// delivery run on the test thread, and the listener is linked without starting an engine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "content/attachment_payload.h"
#include "content/payload_extraction.h"
#include "engine/download_request.h"
#include "engine/incoming_message.h"
#include "engine/notification_engine.h"
#include "frame/allocation.h"
#include "frame/transport_state.h"
#include "listeners/listener_registry.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/msg_status.h"
#include "platform/mapi/tags.h"
#include "store/service_folder.h"
#include "tarnmail.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::ObjectId;
using admin::Op;

// Transport() puts the payload "data" between these two marks in PR_BODY_A.
constexpr char kStart[] = "#043f945bde8c4c49a0cbe15d35abf0a4#";
constexpr char kEnd[] = "#160d219e19fc456d87b41d34e93ddd35#";

// The listener's answers and what it saw; the test thread is the only caller.
struct Listener {
  // Left empty, Filter() answers 0, which claims the message. Tests set it to decline with 1 or 2,
  // or to look at the store while the engine is asking.
  std::function<int32_t(const std::u16string& key)> filter;
  int32_t reply = 0;
  int deliveries = 0;
};
// The callbacks given to RegisterListener take no context argument, so their state lives in this
// one static object. SetUp assigns a fresh Listener to it, which keeps one test's filter and
// delivery count out of the next.
Listener& TheListener() {
  static Listener listener;
  return listener;
}
int32_t Filter(const TarnmailChar* key) {
  return TheListener().filter ? TheListener().filter(key) : 0;
}
// Counts the call and gives the scripted reply; the record is left untouched, so tests can tell
// whether a delivery happened but not what it carried.
int32_t Deliver(IncomingMessage*, const TarnmailChar*, const TarnmailChar*, const TarnmailChar*,
                uint32_t, uint32_t, uint32_t) {
  ++TheListener().deliveries;
  return TheListener().reply;
}

// Tests call the engine's Intake and Delivery members directly, so what the engine does has
// happened by the time the call returns and can be read from the log at once. SetUp empties the
// log as its last step, so that building the engine and linking the listener leave no entries for
// a test to trip over.
class PinnedCallsTest : public testing::StoreFixture {
 protected:
  // ServiceFolder() looks this folder up by the same name and parent, so the two must change
  // together.
  mapi::admin::DeviceOptions Options() const override {
    mapi::admin::DeviceOptions options;
    options.folders.push_back({u"Service E-Mail", admin::Special::kIpmSubtree});
    return options;
  }

  // The base class goes first because the engine is built on g_Transport.Session. The listener's
  // state is reset before the registration that makes it reachable.
  void SetUp() override {
    StoreFixture::SetUp();
    TheListener() = Listener{};
    ConstructListenerRegistry();  // another suite of this binary may have destroyed it
    // Linked as a registration would, without the engine the first registration starts.
    InterlockedExchange(&g_Transport.EngineStarted, 1);
    // Starts as a failure, so a registration that never writes its result cannot pass the
    // assertion below.
    TarnmailResult hr = E_FAIL;
    listener_ = RegisterListener(&Deliver, &Filter, &hr);
    // Put back before the assertion, because a failing ASSERT_EQ returns from SetUp and would
    // leave the flag at 1.
    InterlockedExchange(&g_Transport.EngineStarted, 0);
    ASSERT_EQ(hr, S_OK);
    engine_ = NewObject<NotificationEngine>(g_Transport.Session);
    if (engine_ == nullptr) std::abort();  // no allocation faults are armed here
    // This is the fixture's own reference; TearDown gives it back with Release().
    engine_->AddRef();
    InterlockedExchange(&engine_->Stopped, 0);  // running, as far as its code can tell
    admin::ClearCallLog();
  }
  // Store readiness is restored first, since a test that ends early at a failed assertion may have
  // left it at 0. The queues are emptied while the engine still exists, and the listener is
  // unlinked after the engine is released.
  void TearDown() override {
    InterlockedExchange(&g_Transport.StoreReady, 1);
    // A popped record belongs to whoever popped it, so each one left behind by a test has to be
    // freed here.
    IncomingMessage* record = nullptr;
    while (engine_->PendingQueue.Pop(&record)) FreeIncomingMessage(record);
    while (engine_->RetryQueue.Pop(&record)) FreeIncomingMessage(record);
    InterlockedExchange(&engine_->Stopped, 1);
    engine_->Release();
    UnregisterListener(listener_);
    StoreFixture::TearDown();
  }

  ObjectId ServiceFolder() const {
    return admin::FindFolder(Folder(admin::Special::kIpmSubtree), u"Service E-Mail");
  }
  // The order of the properties matters: PR_MSG_STATUS is at index 3, and the test of the
  // message's download request replaces it there. A new property belongs at the end.
  static admin::MessageSpec Transport(const std::u16string& subject = u"SM: x;CN=k;") {
    admin::MessageSpec spec;
    spec.props = {admin::Prop::Unicode(PR_SUBJECT_W, subject),
                  admin::Prop::Unicode(PR_MESSAGE_CLASS_W, u"IPM.Note"),
                  admin::Prop::Unicode(PR_SENDER_EMAIL_ADDRESS_W, u"far@end"),
                  admin::Prop::Long(PR_MSG_STATUS, kMsgStatusPlainBody),
                  admin::Prop::String8(PR_BODY_A, std::string(kStart) + "data" + kEnd)};
    return spec;
  }
  // With no status the attachment carries no status value at all, which differs from a status of
  // 0. Without data it stands for a payload that is not yet on the device.
  static admin::MessageSpec WithAttachment(std::optional<ULONG> attachmentStatus, bool withData) {
    admin::MessageSpec spec = Transport();
    admin::AttachmentSpec attachment;
    attachment.fileName = u"message.dat";
    attachment.status = attachmentStatus;
    if (withData) attachment.data = std::vector<BYTE>{'a', 'b'};
    spec.attachments.push_back(attachment);
    return spec;
  }
  // Hands the message to intake by its own entry id and its parent's. Both vectors must outlive
  // the call, because only pointers and sizes are passed.
  void Qualify(ObjectId message) {
    const std::vector<BYTE> entry = admin::EntryIdOf(message);
    const std::vector<BYTE> parent = admin::EntryIdOf(admin::ParentOf(message));
    engine_->Intake.QualifyMessage(static_cast<ULONG>(entry.size()), entry.data(),
                                   static_cast<ULONG>(parent.size()), parent.data(), TRUE);
  }
  // Builds the record by hand, so delivery can be tested without intake having run. Sender,
  // subject and class repeat the values of Transport(), and "k" is the key taken from "CN=k". The
  // caller frees the record or pushes it to a queue.
  IncomingMessage* Record(ObjectId message) {
    const std::vector<BYTE> entry = admin::EntryIdOf(message);
    const std::vector<BYTE> parent = admin::EntryIdOf(admin::ParentOf(message));
    IncomingMessage* record = CreateIncomingMessage(
        static_cast<ULONG>(entry.size()), entry.data(), static_cast<ULONG>(parent.size()),
        parent.data(), u"far@end", u"SM: x;CN=k;", u"IPM.Note", u"k");
    if (record == nullptr) std::abort();
    return record;
  }
  // The two empty criteria leave the search open, so by default this returns the calls of one
  // operation on all objects, in log order.
  static std::vector<admin::Call> Calls(Op op, ObjectId object = admin::kAnyObject) {
    return admin::FindCalls({op, object, std::nullopt, std::nullopt});
  }
  // Positions in the log of the property writes on each object, in order.
  static std::vector<ObjectId> WrittenObjects() {
    // One entry is kept per write, so an object written twice appears twice and an unexpected
    // extra write breaks the comparison.
    std::vector<ObjectId> objects;
    for (const admin::Call& call : Calls(Op::kSetProps)) objects.push_back(call.object);
    return objects;
  }
  // Looks only at whether the property exists; its value is not checked.
  static bool IsTaken(ObjectId message) { return admin::GetProp(message, PR_CE_TAKEN).has_value(); }

  ListenerHandle listener_ = nullptr;
  // Holds one reference from SetUp to TearDown.
  NotificationEngine* engine_ = nullptr;
};

// --- Orders -------------------------------------------------------------------------------

TEST_F(PinnedCallsTest, AttachmentStatusIsWrittenBeforeTheMessages) {
  // The download request of a parked message, and the marking of a payload not yet on the
  // device: both write the attachment first.
  const ObjectId requested = admin::AddMessage(Inbox(), WithAttachment(0x00010000, true));
  const ObjectId requestedAttachment = admin::Attachments(requested).at(0);
  IMessage* message = OpenMessage(requested);
  EXPECT_EQ(RequestAttachmentDownload(message, 0x00011000), S_OK);
  message->Release();
  // Comparing the whole list pins the order and also rules out a third write.
  EXPECT_EQ(WrittenObjects(), (std::vector<ObjectId>{requestedAttachment, requested}));

  // Without this the two writes of the first half would still be in the list compared below.
  admin::ClearCallLog();
  const ObjectId marked = admin::AddMessage(Inbox(), WithAttachment(0, false));
  const ObjectId markedAttachment = admin::Attachments(marked).at(0);
  message = OpenMessage(marked);
  PayloadSpan span{};
  PayloadKind kind = 0;
  // A failed HRESULT is negative, so this accepts any error code. The payload has no data yet, so
  // extraction must fail and leave the two status writes behind.
  EXPECT_LT(ExtractPayload(message, &span, &kind), 0);
  message->Release();
  EXPECT_EQ(WrittenObjects(), (std::vector<ObjectId>{markedAttachment, marked}));
}

TEST_F(PinnedCallsTest, SendWritesEnvelopeNamedFlagsRecipientsThenPayload) {
  const char16_t body[] = u"SM:x";
  // The length counts UTF-16 units without the terminator: "SM:x" is 4. Two addresses are given on
  // purpose, as the order expected below has a single ModifyRecipients for both.
  ASSERT_EQ(SendInBody(u"a@b;c@d", u"SM: x;CN=k;", u"IPM.Note", body, 4), S_OK);
  std::vector<std::string> order;
  // Only these four operations are kept, so opens, reads and stream writes in between may change
  // without breaking the test.
  for (const admin::Call& call : admin::CallLog()) {
    if (call.op == Op::kSetProps || call.op == Op::kModifyRecipients ||
        call.op == Op::kOpenProperty || call.op == Op::kSubmitMessage) {
      order.push_back(admin::OpName(call.op));
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"SetProps", "SetProps", "ModifyRecipients",
                                             "OpenProperty", "SubmitMessage"}))
      << admin::DumpCallLog();
  const auto writes = Calls(Op::kSetProps);
  // An assertion rather than an expectation, because writes[1] is read next.
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].tags,
            (std::vector<ULONG>{NamedPropTag(DeleteAfterSend), NamedPropTag(PermanentDelete)}));
}

// --- Fixed arguments ---------------------------------------------------------------------

struct FixedCall {
  Op op;
  ULONG flags;
  ULONG size;     // rows, entries or names asked for; kAny where the size is not fixed
  ULONG options;  // OpenProperty's interface options
  int iid;        // 0: none given, 1: IID_IStream
};
// Zero cannot mean "not fixed", since the OpenAttach rows below expect a size of exactly 0.
constexpr ULONG kAny = 0xFFFFFFFFu;

// Each call of op in the log carries the fixed arguments (and there is at least one).
void ExpectFixed(const FixedCall& fixed) {
  SCOPED_TRACE(admin::OpName(fixed.op));
  const auto calls = admin::FindCalls({fixed.op, admin::kAnyObject, std::nullopt, std::nullopt});
  // Without this an operation that was never called would pass, as the loop would have nothing to
  // check. A failure returns from this helper only; the caller goes on to its next row.
  ASSERT_FALSE(calls.empty()) << admin::DumpCallLog();
  for (const admin::Call& call : calls) {
    EXPECT_EQ(call.flags, fixed.flags) << admin::Describe(call);
    if (fixed.size != kAny) {
      EXPECT_EQ(call.size, fixed.size) << admin::Describe(call);
    }
    EXPECT_EQ(call.options, fixed.options) << admin::Describe(call);
    // Whether an interface id was given is checked apart from its value. A missing one is
    // therefore reported here, and the comparison below is skipped instead of reading an empty
    // optional.
    EXPECT_EQ(call.iid.has_value(), fixed.iid != 0) << admin::Describe(call);
    if (call.iid && fixed.iid == 1) {
      EXPECT_TRUE(IsEqualIID(*call.iid, IID_IStream));
    }
  }
}

TEST_F(PinnedCallsTest, TheBodySendsStoreCallsCarryTheirFixedArguments) {
  const char16_t body[] = u"SM:x";
  ASSERT_EQ(SendInBody(u"a@b", u"SM: x;CN=k;", u"IPM.Note", body, 4), S_OK);
  // The single address is what makes 1 the expected size of ModifyRecipients. Each row is matched
  // against all calls of its operation, so one stray call with other flags is enough to fail.
  for (const FixedCall& fixed : {
           FixedCall{Op::kOpenEntry, MAPI_MODIFY, kAny, 0, 0},  // the outgoing folder
           FixedCall{Op::kCreateMessage, 0, kAny, 0, 0},
           FixedCall{Op::kModifyRecipients, MODRECIP_ADD, 1, 0, 0},
           FixedCall{Op::kOpenProperty, MAPI_MODIFY, kAny, STGM_WRITE, 0},
           FixedCall{Op::kStreamCommit, 0, kAny, 0, 0},
           FixedCall{Op::kSubmitMessage, 0, kAny, 0, 0},
       }) {
    ExpectFixed(fixed);
  }
  EXPECT_EQ(Calls(Op::kOpenProperty).at(0).tags, std::vector<ULONG>{PR_BODY_W});
  // The stream counts bytes: 4 UTF-16 units of 2 bytes each make 8, so the terminator is not
  // written.
  EXPECT_EQ(Calls(Op::kStreamWrite).at(0).size, 8u);
}

TEST_F(PinnedCallsTest, TheAttachmentSendsStoreCallsCarryTheirFixedArguments) {
  ASSERT_EQ(SendAsAttachment(u"a@b", u"SM: x;CN=k;", u"IPM.Note", "abc", 3, u"message.dat"), S_OK);
  // Unlike the body's stream, the attachment's is opened with an explicit IID_IStream, hence the 1
  // in the last column.
  for (const FixedCall& fixed : {
           FixedCall{Op::kCreateAttach, 0, kAny, 0, 0},
           FixedCall{Op::kOpenProperty, MAPI_MODIFY, kAny, STGM_WRITE, 1},
       }) {
    ExpectFixed(fixed);
  }
  EXPECT_EQ(Calls(Op::kOpenProperty).at(0).tags, std::vector<ULONG>{PR_ATTACH_DATA_BIN});
  // The attachment's two values, in this order.
  const auto writes = Calls(Op::kSetProps);
  // The attachment's write is the third, at index 2, after two earlier property writes of the same
  // send.
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[2].tags, (std::vector<ULONG>{PR_ATTACH_FILENAME_W, PR_ATTACH_METHOD}));
}

TEST_F(PinnedCallsTest, ReadingAnAttachmentPayloadUsesItsFixedArguments) {
  const ObjectId id = admin::AddMessage(Inbox(), WithAttachment(0, true));
  IMessage* message = OpenMessage(id);
  PayloadSpan span{};
  PayloadKind kind = 0;
  ASSERT_EQ(ExtractPayload(message, &span, &kind), S_OK);
  // After a successful extraction the buffer belongs to the caller.
  DeleteArray(span.buffer);
  message->Release();
  // The row query asks for a single row, and the attachment is then opened by number 0.
  for (const FixedCall& fixed : {
           FixedCall{Op::kGetAttachmentTable, MAPI_UNICODE, kAny, 0, 0},
           FixedCall{Op::kSetColumns, 0, kAny, 0, 0},
           FixedCall{Op::kQueryRows, 0, 1, 0, 0},
           FixedCall{Op::kOpenAttach, MAPI_MODIFY, 0, 0, 0},
           FixedCall{Op::kOpenProperty, MAPI_MODIFY | MAPI_CREATE, kAny, STGM_READ, 1},
           FixedCall{Op::kStreamStat, STATFLAG_NONAME, kAny, 0, 0},
       }) {
    ExpectFixed(fixed);
  }
}

TEST_F(PinnedCallsTest, TheDownloadRequestReadsOneAttachmentRowWithUnicode) {
  const ObjectId id = admin::AddMessage(Inbox(), WithAttachment(0x00010000, true));
  IMessage* message = OpenMessage(id);
  EXPECT_EQ(RequestAttachmentDownload(message, 0x00011000), S_OK);
  message->Release();
  // The same table, row and open arguments as when a payload is read, although this road starts
  // from RequestAttachmentDownload.
  for (const FixedCall& fixed : {
           FixedCall{Op::kGetAttachmentTable, MAPI_UNICODE, kAny, 0, 0},
           FixedCall{Op::kQueryRows, 0, 1, 0, 0},
           FixedCall{Op::kOpenAttach, MAPI_MODIFY, 0, 0, 0},
       }) {
    ExpectFixed(fixed);
  }
}

TEST_F(PinnedCallsTest, IntakeAndTheSearchUseTheirFixedArguments) {
  Qualify(admin::AddMessage(Inbox(), Transport()));
  ExpectFixed({Op::kSessionOpenEntry, 0, kAny, 0, 0});
  // Every read of the road (the outgoing folder's id, the three properties, the flags) asks
  // for UTF-16 strings.
  ExpectFixed({Op::kGetProps, MAPI_UNICODE, kAny, 0, 0});
  // Intake and the search are checked apart; clearing here keeps the calls of the first out of the
  // rows below.
  admin::ClearCallLog();
  EXPECT_EQ(engine_->Intake.SearchFolders(), S_OK);
  // The 10 is the batch size, and it holds for the folder hierarchy as well as for the contents of
  // the folders, because both are read with QueryRows.
  for (const FixedCall& fixed : {
           FixedCall{Op::kGetHierarchyTable, MAPI_UNICODE, kAny, 0, 0},
           FixedCall{Op::kGetContentsTable, 0, kAny, 0, 0},
           FixedCall{Op::kSetColumns, 0, kAny, 0, 0},
           FixedCall{Op::kQueryRows, 0, 10, 0, 0},
           FixedCall{Op::kGetRowCount, 0, kAny, 0, 0},
       }) {
    ExpectFixed(fixed);
  }
}

TEST_F(PinnedCallsTest, TheServiceFolderStepsUseTheirFixedArguments) {
  const ObjectId subtree = Folder(admin::Special::kIpmSubtree);
  ASSERT_EQ(EnsureServiceFolderSync(TRUE), S_OK);
  // Narrows the opens to one folder, since the subtree and the folders below it are opened with
  // different flags.
  const auto opens = [](ObjectId object) {
    return admin::FindCalls({Op::kOpenEntry, object, std::nullopt, std::nullopt});
  };
  ASSERT_EQ(opens(subtree).size(), 1u);
  EXPECT_EQ(opens(subtree)[0].flags, MAPI_MODIFY);  // a special folder, through the store
  ASSERT_EQ(opens(ServiceFolder()).size(), 1u);
  EXPECT_EQ(opens(ServiceFolder())[0].flags, 0u);  // the candidate, through the subtree
  ExpectFixed({Op::kGetProps, MAPI_UNICODE, kAny, 0, 0});
  const auto reads = Calls(Op::kGetProps, ServiceFolder());
  // The count matters as much as the tags: a second read of the same folder would mean a retry.
  ASSERT_EQ(reads.size(), 1u) << "read once, without retries";
  EXPECT_EQ(reads[0].tags,
            (std::vector<ULONG>{NamedPropTag(FolderSyncFlags), NamedPropTag(FolderName)}));

  // The first half has opened folders and read their properties; from here only the check of a
  // newly created folder is of interest.
  admin::ClearCallLog();
  const ObjectId created = admin::CreateFolder(subtree, u"Service E-Mail", false);
  const std::vector<BYTE> entry = admin::EntryIdOf(created);
  const std::vector<BYTE> parent = admin::EntryIdOf(subtree);
  EXPECT_TRUE(IsServiceFolder(static_cast<ULONG>(entry.size()), entry.data(),
                              static_cast<ULONG>(parent.size()), parent.data()));
  ASSERT_EQ(opens(created).size(), 1u);
  // Here the folder is opened for modification, whereas the candidate found through the subtree
  // above was opened with no flags.
  EXPECT_EQ(opens(created)[0].flags, MAPI_MODIFY);
  ExpectFixed({Op::kCompareEntryIDs, 0, kAny, 0, 0});
}

TEST_F(PinnedCallsTest, TheMessagesDownloadRequestReadsItsStatusOnceWithUnicode) {
  admin::MessageSpec spec = Transport();
  // Index 3 is the status entry of Transport(). The replacement drops kMsgStatusPlainBody and
  // leaves just 0x00010000.
  spec.props[3] = admin::Prop::Long(PR_MSG_STATUS, 0x00010000);
  const ObjectId id = admin::AddMessage(Inbox(), spec);
  IMessage* message = OpenMessage(id);
  ULONG status = 0;
  EXPECT_EQ(RequestMessageDownload(message, &status), S_OK);
  message->Release();
  // The request adds 0x00001000 to the 0x00010000 already there and hands the sum back through the
  // out parameter.
  EXPECT_EQ(status, 0x00011000u);
  ExpectFixed({Op::kGetProps, MAPI_UNICODE, kAny, 0, 0});
  EXPECT_EQ(Calls(Op::kGetProps, id).size(), 1u);
}

TEST_F(PinnedCallsTest, RemovalsUseOneEntryAndTheirFlags) {
  // A nonzero last argument deletes the message for good through DeleteMessages; zero moves it
  // through CopyMessages with MESSAGE_MOVE. Each round adds its own message, because the previous
  // one has left the folder.
  for (int hard : {1, 0}) {
    SCOPED_TRACE(hard ? "delete" : "move");
    admin::ClearCallLog();
    const ObjectId id = admin::AddMessage(Inbox(), Transport());
    const std::vector<BYTE> entry = admin::EntryIdOf(id);
    EXPECT_EQ(DeleteMessageFromStore(entry.data(), static_cast<uint32_t>(entry.size()),
                                     static_cast<uint8_t>(hard)),
              S_OK);
    ExpectFixed(hard ? FixedCall{Op::kDeleteMessages, 0, 1, 0, 0}
                     : FixedCall{Op::kCopyMessages, MESSAGE_MOVE, 1, 0, 0});
  }
}

// --- While the store is open but no longer ready -------------------------------------------

TEST_F(PinnedCallsTest, ANotReadyStoreEndsTheServiceFolderSearchBetweenBatches) {
  // Ten more folders put "Service E-Mail" into the hierarchy's second batch.
  const ObjectId subtree = Folder(admin::Special::kIpmSubtree);
  // The prepared folder has to go, or the search could match it ahead of the one created last.
  admin::DeleteObject(ServiceFolder());
  for (int i = 0; i < 10; ++i)
    admin::CreateFolder(subtree, u"f" + std::u16string(1, u'a' + i), false);
  // Created after the ten others, and in lower case, so finding it also shows that the name is
  // compared without regard to case.
  admin::CreateFolder(subtree, u"service e-mail", false);
  struct Case {
    const char* name;
    // Written to g_Transport.StoreReady before the search starts.
    LONG readyAtStart;
    bool endsDuringFirstBatch;
    // QueryRows calls expected on the subtree. The ready case needs 2: ten rows that do not match,
    // then the batch holding the folder, after which no further batch is read.
    std::size_t batches;
    bool found;
  };
  const Case cases[] = {
      {"ready", 1, false, 2, true},
      {"no longer ready after the first batch", 1, true, 1, false},
      {"not ready", 0, false, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    admin::ClearCallLog();
    InterlockedExchange(&g_Transport.StoreReady, c.readyAtStart);
    if (c.endsDuringFirstBatch) {
      // The flag drops just before the first batch is fetched. That batch is still read, and the
      // check ahead of the second ends the search, which gives 1 call and no folder.
      admin::RunBeforeCall(Op::kQueryRows, subtree, 1,
                           [] { InterlockedExchange(&g_Transport.StoreReady, 0); });
    }
    IMAPIFolder* folder = nullptr;
    // Finding nothing is no error: the result is S_OK in all three cases, and the null pointer
    // alone tells that there is no folder.
    EXPECT_EQ(OpenServiceFolder(&folder), S_OK);
    EXPECT_EQ(folder != nullptr, c.found);
    if (folder != nullptr) folder->Release();
    EXPECT_EQ(admin::CountCalls(Op::kQueryRows, subtree), c.batches) << admin::DumpCallLog();
    // Removes the hook, so it cannot act on the next case.
    admin::ClearFaults();
    InterlockedExchange(&g_Transport.StoreReady, 1);
  }
}

TEST_F(PinnedCallsTest, EnsureServiceFolderSyncRefusesANotReadyStoreBeforeTouchingIt) {
  // The round that is not ready has to come first. The ready round writes the sync flags to the
  // folder, and they would then be present in the other round too.
  for (LONG ready : {0, 1}) {
    SCOPED_TRACE(ready ? "ready" : "not ready");
    admin::ClearCallLog();
    InterlockedExchange(&g_Transport.StoreReady, ready);
    EXPECT_EQ(EnsureServiceFolderSync(TRUE), ready ? S_OK : E_FAIL);
    EXPECT_EQ(admin::CallLog().empty(), ready == 0) << admin::DumpCallLog();
    EXPECT_EQ(admin::GetLong(ServiceFolder(), NamedPropTag(FolderSyncFlags)).has_value(),
              ready == 1);
  }
}

TEST_F(PinnedCallsTest, ANotReadyStoreStopsAScanBetweenBatches) {
  // 25 messages make two full batches of 10, one of 5 and a last read that returns nothing, which
  // is the 4 calls of the undisturbed round.
  for (int i = 0; i < 25; ++i) admin::AddMessage(Inbox(), Transport());
  for (bool stopAtFirstRow : {false, true}) {
    SCOPED_TRACE(stopAtFirstRow ? "stopping" : "running");
    admin::ClearCallLog();
    int offered = 0;
    TheListener().filter = [&](const std::u16string&) {
      // Readiness ends while the first row is being offered. The other nine rows of that batch are
      // still offered, so the count reaches 10, and no second batch is fetched. Answer 2 leaves
      // the messages to be offered again in the next round.
      if (++offered == 1 && stopAtFirstRow) InterlockedExchange(&g_Transport.StoreReady, 0);
      return 2;  // nobody claims it: nothing is queued
    };
    IMAPIFolder* inbox = OpenFolder(Inbox());
    EXPECT_EQ(engine_->Intake.ScanFolder(inbox), S_OK);
    inbox->Release();
    InterlockedExchange(&g_Transport.StoreReady, 1);
    // Running: 10, 10, 5 and the empty end. Stopping: the batch being read is finished.
    EXPECT_EQ(admin::CountCalls(Op::kQueryRows, Inbox()), stopAtFirstRow ? 1u : 4u);
    EXPECT_EQ(offered, stopAtFirstRow ? 10 : 25);
  }
}

TEST_F(PinnedCallsTest, ANotReadyStoreStopsQualifying) {
  // The ready round comes first and leaves one record in the queue. The second round must add
  // none, so the same size is expected both times.
  for (LONG ready : {1, 0}) {
    SCOPED_TRACE(ready ? "ready" : "not ready");
    const ObjectId id = admin::AddMessage(Inbox(), Transport());
    admin::ClearCallLog();
    InterlockedExchange(&g_Transport.StoreReady, ready);
    Qualify(id);
    InterlockedExchange(&g_Transport.StoreReady, 1);
    EXPECT_EQ(IsTaken(id), ready == 1);
    // A store that is not ready stops the road ahead of the open, not merely ahead of the mark.
    EXPECT_EQ(admin::CountCalls(Op::kSessionOpenEntry, id), ready ? 1u : 0u);
    EXPECT_EQ(engine_->PendingQueue.SizeHint(), 1u) << "the ready round's record";
  }
}

// --- What brings a search, and what does not ------------------------------------------------

TEST_F(PinnedCallsTest, AServiceFolderThatCannotBeFoundIsNoFailedSearch) {
  struct Case {
    const char* name;
    Op op;
    ObjectId object;
    LONG delay;  // the search that follows; -1 none
  };
  // A failed hierarchy read or scan brings a search after 60000. An incoming folder that cannot be
  // opened brings none.
  const Case cases[] = {
      // A folder that may be there but could not be looked for is searched for again.
      {"the hierarchy cannot be read", Op::kGetHierarchyTable, Folder(admin::Special::kIpmSubtree),
       60000},
      {"no incoming folder", Op::kOpenEntry, Inbox(), -1},
      {"the service folder's scan fails", Op::kGetContentsTable, ServiceFolder(), 60000},
      {"the incoming folder's scan fails", Op::kGetContentsTable, Inbox(), 60000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to "none scheduled", or the 60000 of an earlier case would still stand and hide a
    // search that was not asked for.
    InterlockedExchange(&engine_->Timer.SearchDelay, -1);
    const admin::FaultId fault = admin::FailCall(c.op, c.object, 1, MAPI_E_BUSY);
    engine_->Intake.SearchFolders();
    // Proves that the search really reached the failing call; otherwise an expected delay of -1
    // would pass without testing anything.
    EXPECT_EQ(admin::FaultHits(fault), 1u);
    admin::RemoveFault(fault);
    EXPECT_EQ(engine_->Timer.SearchDelay, c.delay);
  }
  // No hierarchy to look in: no service folder, and no search.
  InterlockedExchange(&engine_->Timer.SearchDelay, -1);
  // The call reports success but yields no table, which must be told apart from the failed call in
  // the first case.
  const admin::FaultId none =
      admin::SucceedWithoutObject(Op::kGetHierarchyTable, Folder(admin::Special::kIpmSubtree), 1);
  engine_->Intake.SearchFolders();
  EXPECT_EQ(admin::FaultHits(none), 1u);
  admin::RemoveFault(none);
  EXPECT_EQ(engine_->Timer.SearchDelay, -1);
}

TEST_F(PinnedCallsTest, AnEntryThatOpensNoObjectSchedulesNothing) {
  struct Case {
    const char* name;
    bool fail;  // else: the open succeeds without an object
    LONG delay;
  };
  for (const Case& c : {Case{"no object", false, -1}, Case{"failed open", true, 30000}}) {
    SCOPED_TRACE(c.name);
    const ObjectId id = admin::AddMessage(Inbox(), Transport());
    InterlockedExchange(&engine_->Timer.SearchDelay, -1);
    const admin::FaultId fault = c.fail ? admin::FailCall(Op::kSessionOpenEntry, id, 1, MAPI_E_BUSY)
                                        : admin::SucceedWithoutObject(Op::kSessionOpenEntry, id, 1);
    IncomingMessage* record = Record(id);
    // Both cases return true, and the record is still the test's to free afterwards. The
    // difference shows in the timer alone: 30000 after a failed open, unchanged at -1 when the
    // open succeeded without an object.
    EXPECT_TRUE(engine_->Delivery.ProcessRecord(record, 0, false));
    FreeIncomingMessage(record);
    EXPECT_EQ(admin::FaultHits(fault), 1u);
    admin::RemoveFault(fault);
    EXPECT_EQ(engine_->Timer.SearchDelay, c.delay);
    EXPECT_EQ(TheListener().deliveries, 0);
  }
}

TEST_F(PinnedCallsTest, TheMarkIsWrittenBeforeTheListenerIsAsked) {
  const ObjectId id = admin::AddMessage(Inbox(), Transport());
  // A list instead of a flag, so the comparison also shows that the listener was asked exactly
  // once.
  std::vector<bool> markedWhenAsked;
  TheListener().filter = [&](const std::u16string&) {
    markedWhenAsked.push_back(IsTaken(id));
    return 2;
  };
  Qualify(id);
  EXPECT_EQ(markedWhenAsked, std::vector<bool>{true});
}

TEST_F(PinnedCallsTest, ThePendingRoadPassesOnTheFiltersOwnAnswer) {
  // The filter declines when the record is popped and would accept when asked again: the
  // record's answer is the first one.
  for (int32_t first : {1, 0}) {
    SCOPED_TRACE(first);
    const ObjectId id = admin::AddMessage(Inbox(), Transport());
    int asked = 0;
    // With first = 1 a second question would get 0, and the message would be delivered. The zero
    // deliveries expected below therefore hold only if the first answer is kept.
    TheListener().filter = [&](const std::u16string&) { return ++asked == 1 ? first : 0; };
    TheListener().deliveries = 0;
    InterlockedExchange(&engine_->Timer.SearchDelay, -1);
    // The queue takes the record over; the test does not free it.
    ASSERT_TRUE(engine_->PendingQueue.Push(Record(id)));
    engine_->Delivery.DrainPendingQueue(1);
    EXPECT_EQ(TheListener().deliveries, first == 0 ? 1 : 0);
    // A declined record is not lost: it schedules a search after 30000. A delivered one leaves the
    // timer alone.
    EXPECT_EQ(engine_->Timer.SearchDelay, first == 0 ? -1 : 30000);
  }
}

}  // namespace
}  // namespace tarnmail
