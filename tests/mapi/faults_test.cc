// Fault controls and the call log.
#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"
#include "tests/mapi/mapi_fixture.h"

namespace mapi_test {
namespace {

// TearDown in MapiTest clears the faults, so one that a test sets for ever does not reach the next
// test.
class FaultsTest : public MapiTest {};

TEST_F(FaultsTest, FailTheNthCallOrSeveralFromTheNthOn) {
  const ObjectId message = AddMail(Inbox(), u"m");
  const ObjectId other = AddMail(Inbox(), u"o");
  Ref<IMessage> opened(OpenMessage(message));
  Ref<IMessage> otherOpened(OpenMessage(other));
  // The third argument is the matching call at which the fault starts and the last is how many
  // calls in a row it hits. Start 2 and length 2 make reads 2 and 3 of the five below return
  // MAPI_E_BUSY, while 1, 4 and 5 succeed.
  const admin::FaultId fault = admin::FailCall(admin::Op::kGetProps, message, 2, MAPI_E_BUSY, 2);
  std::vector<HRESULT> results;
  for (int i = 0; i < 5; ++i) {
    HRESULT hr = S_OK;
    ReadOne(opened.get(), PR_SUBJECT_W, &hr);
    results.push_back(hr);
    // Were this read counted, the fault would be used up within the first two rounds and the
    // results would no longer match the expected vector.
    ReadOne(otherOpened.get(), PR_SUBJECT_W, &hr);  // another object: not counted
    EXPECT_EQ(hr, S_OK);
  }
  EXPECT_EQ(results, (std::vector<HRESULT>{S_OK, MAPI_E_BUSY, MAPI_E_BUSY, S_OK, S_OK}));
  // Hits are the calls the fault really answered, two here, not the five reads that were made on
  // the message.
  EXPECT_EQ(admin::FaultHits(fault), 2u);

  // Any object, for ever, until cleared.
  admin::FailCall(admin::Op::kSetProps, admin::kAnyObject, 1, E_FAIL, admin::kForever);
  // One value serves all three SetProps calls, so the last one succeeding shows that the fault,
  // not the argument, made the first two fail.
  SPropValue value = LongValue(PR_MSG_STATUS, 1);
  EXPECT_EQ(opened->SetProps(1, &value, nullptr), E_FAIL);
  EXPECT_EQ(otherOpened->SetProps(1, &value, nullptr), E_FAIL);
  EXPECT_FALSE(admin::GetLong(message, PR_MSG_STATUS));  // a failed call did nothing
  // A kForever fault does not run out by itself, so it has to be cleared before the same call can
  // go through.
  admin::ClearFaults();
  EXPECT_EQ(opened->SetProps(1, &value, nullptr), S_OK);
}

TEST_F(FaultsTest, FailedCallsHandOutNothing) {
  // SetUp has already opened the store once, yet this fault names call 1 and hits the next one:
  // counting starts when the fault is set, not when the test starts.
  admin::FailCall(admin::Op::kOpenMsgStore, admin::kAnyObject, 1, MAPI_E_CALL_FAILED);
  // The pointer starts as a non-null dummy, so finding null afterwards proves that the failing
  // call wrote to it. The session pointer below is seeded in the same way.
  IMsgStore* store = reinterpret_cast<IMsgStore*>(0x1);
  EXPECT_EQ(session_->OpenMsgStore(0, 0, nullptr, nullptr, 0, &store), MAPI_E_CALL_FAILED);
  EXPECT_EQ(store, nullptr);
  admin::FailCall(admin::Op::kMAPILogonEx, admin::kAnyObject, 1, MAPI_E_LOGON_FAILED);
  IMAPISession* session = reinterpret_cast<IMAPISession*>(0x1);
  EXPECT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, &session), MAPI_E_LOGON_FAILED);
  EXPECT_EQ(session, nullptr);
  admin::FailCall(admin::Op::kMAPIInitialize, admin::kAnyObject, 1, E_OUTOFMEMORY);
  EXPECT_EQ(MAPIInitialize(nullptr), E_OUTOFMEMORY);
  // The one that remains is SetUp's own MAPIInitialize. Were the failed call counted, this would
  // be 2, and the single MAPIUninitialize in TearDown would not balance it.
  EXPECT_EQ(admin::InitializeCount(), 1);  // a failed initialisation is not counted
}

// Each case runs one call that a SucceedWithoutObject fault answers with S_FALSE and nothing.
struct NoObjectCase {
  // Becomes the last part of the test's name, so it must be unique in the list and made of
  // letters, digits or underscores, as googletest demands.
  const char* name;
  // Both the operation the fault is set on and the key by which the test picks the call to run, so
  // a new value here needs a case in the switch.
  admin::Op op;
};

class NoObjectTest : public MapiTest, public ::testing::WithParamInterface<NoObjectCase> {};

// Everything a case needs, a message with a body and one attachment, both opened objects and a
// table, is made before the fault is set. That way the fault meets the call in the switch and not
// one made while preparing.
TEST_P(NoObjectTest, SucceedsWithoutAnObject) {
  admin::MessageSpec spec;
  spec.props.push_back(admin::Prop::String8(PR_BODY_A, "b"));
  spec.attachments.push_back(Attachment(u"a", Bytes("x")));
  const ObjectId message = admin::AddMessage(Inbox(), spec);
  Ref<IMessage> opened(OpenMessage(message));
  Ref<IMAPIFolder> inbox(OpenFolder(Inbox()));
  Ref<IMAPITable> contents;
  // Opened ahead of the fault because the QueryRows case needs a working table, and because in the
  // GetContentsTable case this call would otherwise use up the single hit.
  ASSERT_EQ(inbox->GetContentsTable(0, contents.out()), S_OK);
  std::vector<BYTE> id = admin::EntryIdOf(message);
  const admin::Op op = GetParam().op;
  // The two ones are the first call to hit and the number of hits, so exactly one call gets
  // S_FALSE.
  admin::SucceedWithoutObject(op, admin::kAnyObject, 1, 1, S_FALSE);

  // Both results start on the failing side: a case that forgets to set hr or empty fails the
  // checks at the end instead of passing by default.
  HRESULT hr = E_FAIL;
  bool empty = false;
  switch (op) {
    case admin::Op::kSessionOpenEntry:
    case admin::Op::kOpenEntry: {
      IUnknown* object = nullptr;
      hr = op == admin::Op::kOpenEntry
               ? inbox->OpenEntry(20, id.data(), nullptr, 0, nullptr, &object)
               : session_->OpenEntry(20, id.data(), nullptr, 0, nullptr, &object);
      empty = object == nullptr;
      break;
    }
    case admin::Op::kGetContentsTable:
    case admin::Op::kGetHierarchyTable:
    case admin::Op::kGetAttachmentTable: {
      IMAPITable* table = nullptr;
      hr = op == admin::Op::kGetContentsTable    ? inbox->GetContentsTable(0, &table)
           : op == admin::Op::kGetHierarchyTable ? inbox->GetHierarchyTable(0, &table)
                                                 : opened->GetAttachmentTable(0, &table);
      empty = table == nullptr;
      break;
    }
    case admin::Op::kCreateMessage: {
      IMessage* created = nullptr;
      hr = inbox->CreateMessage(nullptr, 0, &created);
      // A null pointer alone would not show that nothing happened. The inbox must still hold just
      // the message added above; a second entry would mean that the store had created one anyway.
      empty = created == nullptr && admin::Contents(Inbox()).size() == 1;
      break;
    }
    case admin::Op::kOpenAttach:
    case admin::Op::kCreateAttach: {
      IAttach* attachment = nullptr;
      ULONG number = 0;
      hr = op == admin::Op::kOpenAttach ? opened->OpenAttach(0, nullptr, 0, &attachment)
                                        : opened->CreateAttach(nullptr, 0, &number, &attachment);
      // The count of 1 is the attachment from the spec. For CreateAttach it shows that no second
      // one was added; OpenAttach does not change it.
      empty = attachment == nullptr && admin::Attachments(message).size() == 1;
      break;
    }
    case admin::Op::kOpenProperty: {
      IStream* stream = nullptr;
      hr = opened->OpenProperty(PR_BODY_A, &IID_IStream, 0, 0, &stream);
      empty = stream == nullptr;
      break;
    }
    case admin::Op::kQueryRows: {
      SRowSet* rows = nullptr;
      hr = contents->QueryRows(10, 0, &rows);
      empty = rows == nullptr;
      break;
    }
    case admin::Op::kGetProps: {
      TagList tags({PR_BODY_A});
      // Starts at 9 so that the 0 checked below can only come from the call.
      ULONG count = 9;
      SPropValue* values = nullptr;
      hr = opened->GetProps(tags.get(), 0, &count, &values);
      empty = values == nullptr && count == 0;
      break;
    }
    default:
      // Reached when an operation is listed in the instantiation without a case in the switch.
      FAIL() << "no case for " << admin::OpName(op);
  }
  // S_FALSE is a success code, so SUCCEEDED(hr) holds although there is no object. That is the
  // combination callers must cope with: they have to test the pointer as well.
  EXPECT_EQ(hr, S_FALSE);
  EXPECT_TRUE(empty);
}

// The lambda turns the name field into the suffix, giving tests such as
// Calls/NoObjectTest.SucceedsWithoutAnObject/OpenEntry.
INSTANTIATE_TEST_SUITE_P(
    Calls, NoObjectTest,
    ::testing::Values(NoObjectCase{"SessionOpenEntry", admin::Op::kSessionOpenEntry},
                      NoObjectCase{"OpenEntry", admin::Op::kOpenEntry},
                      NoObjectCase{"ContentsTable", admin::Op::kGetContentsTable},
                      NoObjectCase{"HierarchyTable", admin::Op::kGetHierarchyTable},
                      NoObjectCase{"AttachmentTable", admin::Op::kGetAttachmentTable},
                      NoObjectCase{"CreateMessage", admin::Op::kCreateMessage},
                      NoObjectCase{"OpenAttach", admin::Op::kOpenAttach},
                      NoObjectCase{"CreateAttach", admin::Op::kCreateAttach},
                      NoObjectCase{"OpenProperty", admin::Op::kOpenProperty},
                      NoObjectCase{"QueryRows", admin::Op::kQueryRows},
                      NoObjectCase{"GetProps", admin::Op::kGetProps}),
    [](const ::testing::TestParamInfo<NoObjectCase>& param) { return param.param.name; });

TEST_F(FaultsTest, PropertyReadsAsErrorForTheNextReads) {
  admin::MessageSpec spec;
  spec.props.push_back(admin::Prop::Long(PR_MSG_STATUS, 0x10000000));
  spec.props.push_back(admin::Prop::Unicode(PR_SUBJECT_W, u"s"));
  const ObjectId message = admin::AddMessage(Inbox(), spec);
  Ref<IMessage> opened(OpenMessage(message));
  // The count of 2 is used up by the read of the message and then by the table row below, so the
  // third read of the tag gets the stored value again. The subject read in between does not count.
  const admin::FaultId fault = admin::PropertyError(message, PR_MSG_STATUS, 2);
  HRESULT hr = S_OK;
  EXPECT_EQ(ReadOne(opened.get(), PR_SUBJECT_W).ulPropTag, PR_SUBJECT_W);  // other tags read
  // The failing property keeps its id, 0x0E17, while its type becomes PT_ERROR. The call as a
  // whole still succeeds, with a warning as its result.
  EXPECT_EQ(ReadOne(opened.get(), PR_MSG_STATUS, &hr).ulPropTag, PROP_TAG(PT_ERROR, 0x0E17));
  EXPECT_EQ(hr, MAPI_W_ERRORS_RETURNED);
  // Table rows count as reads too.
  Ref<IMAPIFolder> inbox(OpenFolder(Inbox()));
  Ref<IMAPITable> table;
  ASSERT_EQ(inbox->GetContentsTable(0, table.out()), S_OK);
  TagList columns({PR_MSG_STATUS});
  // With the status as the sole column, lpProps[0] in the row is known to be the tag under test.
  ASSERT_EQ(table->SetColumns(columns.get(), 0), S_OK);
  Rows rows;
  ASSERT_EQ(table->QueryRows(1, 0, rows.out()), S_OK);
  EXPECT_EQ(rows->aRow[0].lpProps[0].ulPropTag, PROP_TAG(PT_ERROR, 0x0E17));
  EXPECT_EQ(ReadOne(opened.get(), PR_MSG_STATUS, &hr).Value.l, 0x10000000);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(admin::FaultHits(fault), 2u);
}

TEST_F(FaultsTest, AllocationFaultsFailBuffersAtTheNthUse) {
  // Counts allocations from here on: the first succeeds, the second fails, and the third succeeds
  // again, since the fault hits once.
  admin::FailAllocation(2);
  void* first = nullptr;
  void* second = reinterpret_cast<void*>(0x1);
  void* third = nullptr;
  EXPECT_EQ(MAPIAllocateBuffer(16, &first), S_OK);
  EXPECT_EQ(MAPIAllocateBuffer(16, &second), MAPI_E_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(MAPIAllocateMore(16, first, &third), S_OK);
  // Also frees the block from MAPIAllocateMore, which is chained to first and must not be freed by
  // itself.
  MAPIFreeBuffer(first);

  // The store's own buffers count as well.
  const ObjectId message = AddMail(Inbox(), u"m");
  Ref<IMessage> opened(OpenMessage(message));
  // Set after the message is opened, so that the allocation it hits is the one GetProps makes for
  // its values.
  admin::FailAllocation(1);
  HRESULT hr = S_OK;
  ReadOne(opened.get(), PR_SUBJECT_W, &hr);
  EXPECT_EQ(hr, MAPI_E_NOT_ENOUGH_MEMORY);
}

TEST_F(FaultsTest, CallLogRecordsOperationObjectArgumentsThreadAndTime) {
  const ObjectId message = AddMail(Inbox(), u"m");
  Ref<IMessage> opened(OpenMessage(message));
  // AddMail gives the message no sender address. With this error set, both reads below have one
  // predictable result, MAPI_W_ERRORS_RETURNED.
  admin::PropertyError(message, PR_SENDER_EMAIL_ADDRESS_W, admin::kForever);
  admin::ClearCallLog();
  {
    // On a virtual clock Sleep(100) moves the time by exactly 100, so the difference between the
    // two entries can be compared for equality.
    ce::testing::VirtualClockScope clock;
    ReadOne(opened.get(), PR_SENDER_EMAIL_ADDRESS_W);
    Sleep(100);
    ReadOne(opened.get(), PR_SENDER_EMAIL_ADDRESS_W);
  }
  // The filter's fields are operation, object, tag and thread, and nullopt matches anything in
  // that place.
  const auto calls = admin::FindCalls({admin::Op::kGetProps, message, std::nullopt, std::nullopt});
  ASSERT_EQ(calls.size(), 2u) << admin::DumpCallLog();
  EXPECT_EQ(calls[1].time - calls[0].time, 100u);
  EXPECT_LT(calls[0].sequence, calls[1].sequence);
  for (const admin::Call& call : calls) {
    EXPECT_EQ(call.thread, GetCurrentThreadId());
    EXPECT_EQ(call.tags, std::vector<ULONG>{PR_SENDER_EMAIL_ADDRESS_W});
    // This is the flag ReadOne passes to GetProps.
    EXPECT_EQ(call.flags, MAPI_UNICODE);
    EXPECT_EQ(call.result, MAPI_W_ERRORS_RETURNED);
    EXPECT_EQ(call.objectName, "message " + std::to_string(message));
  }
  EXPECT_EQ(
      admin::CountCalls({std::nullopt, admin::kAnyObject, PR_SENDER_EMAIL_ADDRESS_W, std::nullopt}),
      2u);
  EXPECT_EQ(admin::CountCalls(admin::Op::kSetProps), 0u);
  EXPECT_NE(admin::DumpCallLog().find("GetProps [message"), std::string::npos);

  // Failed calls are logged with their result; global calls name no object.
  admin::FailCall(admin::Op::kGetProps, message, 1, MAPI_E_BUSY);
  ReadOne(opened.get(), PR_SUBJECT_W);
  void* buffer = nullptr;
  ASSERT_EQ(MAPIAllocateBuffer(40, &buffer), S_OK);
  MAPIFreeBuffer(buffer);
  const auto log = admin::CallLog();
  // Guards the index arithmetic below: with fewer than three entries, size() - 3 would wrap round
  // to a huge unsigned value.
  ASSERT_GE(log.size(), 3u);
  // Counting from the end, the entries are the busy GetProps, the allocation and its free. This
  // relies on the MAPIFreeBuffer of a null pointer, which ReadOne makes after a failed read,
  // leaving no entry of its own.
  EXPECT_EQ(log[log.size() - 3].result, MAPI_E_BUSY);
  EXPECT_EQ(log[log.size() - 2].op, admin::Op::kMAPIAllocateBuffer);
  EXPECT_EQ(log[log.size() - 2].size, 40u);
  EXPECT_EQ(log[log.size() - 2].object, admin::kNoObject);
  // The free names the block's size; a block the caller made holds no values to name.
  EXPECT_EQ(log.back().op, admin::Op::kMAPIFreeBuffer);
  EXPECT_EQ(log.back().size, 40u);
  EXPECT_TRUE(log.back().tags.empty());
  admin::ClearCallLog();
  EXPECT_TRUE(admin::CallLog().empty());

  // Switched off, nothing is logged; switched on, the log goes on.
  admin::SetCallLogging(false);
  ReadOne(opened.get(), PR_SUBJECT_W);
  EXPECT_TRUE(admin::CallLog().empty());
  admin::SetCallLogging(true);
  ReadOne(opened.get(), PR_SUBJECT_W);
  // One and not two: the read made while logging was off is not added later.
  EXPECT_EQ(admin::CountCalls(admin::Op::kGetProps, message), 1u);
}

TEST_F(FaultsTest, StreamAndTableCallsAreLoggedAgainstTheirOwner) {
  admin::MessageSpec spec;
  spec.props.push_back(admin::Prop::String8(PR_BODY_A, "hello"));
  const ObjectId message = admin::AddMessage(Inbox(), spec);
  Ref<IMessage> opened(OpenMessage(message));
  Ref<IStream> stream;
  ASSERT_EQ(opened->OpenProperty(PR_BODY_A, &IID_IStream, 0, 0, stream.out()), S_OK);
  char buffer[3];
  ULONG read = 0;
  // A stream has no id here, so the fault and the log query both name the message it was opened
  // from.
  admin::FailCall(admin::Op::kStreamRead, message, 2, E_FAIL);
  EXPECT_EQ(stream->Read(buffer, 3, &read), S_OK);
  EXPECT_EQ(stream->Read(buffer, 3, &read), E_FAIL);
  // The first read left 3 in this variable, so 0 shows that the failed read reset it, though two
  // of the five bytes of "hello" were still unread.
  EXPECT_EQ(read, 0u);
  const auto reads = admin::FindCalls({admin::Op::kStreamRead, message, PR_BODY_A, std::nullopt});
  // The failed read is logged too. In an entry, size is what was asked for and done is what was
  // delivered.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].size, 3u);
  EXPECT_EQ(reads[0].done, 3u);

  Ref<IMAPIFolder> inbox(OpenFolder(Inbox()));
  Ref<IMAPITable> table;
  ASSERT_EQ(inbox->GetContentsTable(0, table.out()), S_OK);
  Rows rows;
  ASSERT_EQ(table->QueryRows(10, 0, rows.out()), S_OK);
  const auto queries =
      admin::FindCalls({admin::Op::kQueryRows, Inbox(), std::nullopt, std::nullopt});
  ASSERT_EQ(queries.size(), 1u);
  // Ten rows were asked for and one came back, because the inbox holds a single message.
  EXPECT_EQ(queries[0].size, 10u);
  EXPECT_EQ(queries[0].done, 1u);
  EXPECT_EQ(queries[0].objectName, "folder Inbox");
}

}  // namespace
}  // namespace mapi_test
