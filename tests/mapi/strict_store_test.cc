// Where the store is as strict as the device's: string types decided by MAPI_UNICODE or by an
// explicit type, stream write access, creation flags and unknown flags, and what the call log
// records of each call.
#include <cstring>

#include "tests/mapi/mapi_fixture.h"

namespace mapi_test {
namespace {

// Pins down how the store treats string types, flags and stream access, and what it writes to the
// call log. Several tests run a table of cases, making a new message or table for each row so that
// no case sees the effects of another. String tags are built in wide, 8-bit and untyped form from
// one property id, because the type a caller asks for decides which form comes back. Results are
// checked on the MAPI side and, for writes, through admin as well.
constexpr ULONG PR_SUBJECT_A = CHANGE_PROP_TYPE(PR_SUBJECT_W, PT_STRING8);
constexpr ULONG PR_DISPLAY_NAME_A = CHANGE_PROP_TYPE(PR_DISPLAY_NAME_W, PT_STRING8);
// With no type in the tag, the choice between wide and 8-bit text is left to the MAPI_UNICODE
// flag.
constexpr ULONG kUntypedSubject = CHANGE_PROP_TYPE(PR_SUBJECT_W, PT_UNSPECIFIED);

class StrictStoreTest : public MapiTest {
 protected:
  // One GetProps of one tag with the given flags; the value's tag and its text in either form.
  struct Read {
    HRESULT result = S_OK;
    ULONG tag = 0;
    std::string text;  // 8-bit strings as they are, UTF-16 ones narrowed (all ASCII here)
  };
  // Brings either string form to one std::string, so a test can compare text and type apart from
  // each other. It makes no checks itself; the caller looks at result.
  Read ReadWith(IMAPIProp* object, ULONG tag, ULONG flags) {
    Read read;
    SizedPropTagArray<1> tags = {1, {tag}};
    ULONG count = 0;
    Buffer<SPropValue> values;
    read.result = object->GetProps(tags.get(), flags, &count, values.out());
    // Without exactly one value the tag stays 0, which matches no expected tag and so fails the
    // caller's comparison.
    if (!values.get() || count != 1) return read;
    read.tag = values[0].ulPropTag;
    // The returned type picks the union member to read, not the requested type, since the two may
    // differ.
    if (PROP_TYPE(read.tag) == PT_STRING8) read.text = values[0].Value.lpszA;
    if (PROP_TYPE(read.tag) == PT_UNICODE) {
      for (const WCHAR* c = values[0].Value.lpszW; *c != 0; ++c) read.text += static_cast<char>(*c);
    }
    return read;
  }
};

struct StringCase {
  const char* name;
  bool storedWide;  // the subject is kept as PT_UNICODE (else as PT_STRING8)
  // The tag passed to GetProps, whose type may be left unspecified or differ from the stored one.
  ULONG asked;
  ULONG flags;
  // The tag expected back, which shows the form the string was converted to.
  ULONG answered;
};

// An explicit type in the tag wins over the flag, and the flag decides only for an untyped tag.
// The stored form has no say in either case, so the store has to convert in both directions.
TEST_F(StrictStoreTest, StringTypeFollowsTheFlagOnlyWhereNoTypeIsAsked) {
  const StringCase cases[] = {
      {"untyped, unicode", true, kUntypedSubject, MAPI_UNICODE, PR_SUBJECT_W},
      {"untyped, 8-bit", true, kUntypedSubject, 0, PR_SUBJECT_A},
      {"untyped from 8-bit, unicode", false, kUntypedSubject, MAPI_UNICODE, PR_SUBJECT_W},
      {"untyped from 8-bit, 8-bit", false, kUntypedSubject, 0, PR_SUBJECT_A},
      {"wide asked without the flag", true, PR_SUBJECT_W, 0, PR_SUBJECT_W},
      {"8-bit asked with the flag", true, PR_SUBJECT_A, MAPI_UNICODE, PR_SUBJECT_A},
      {"wide asked of an 8-bit one", false, PR_SUBJECT_W, 0, PR_SUBJECT_W},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.name);
    admin::MessageSpec spec;
    spec.props.push_back(c.storedWide ? admin::Prop::Unicode(PR_SUBJECT_W, u"SM:x;CN=k;")
                                      : admin::Prop::String8(PR_SUBJECT_A, "SM:x;CN=k;"));
    Ref<IMessage> message(OpenMessage(admin::AddMessage(Inbox(), spec)));
    const Read read = ReadWith(message.get(), c.asked, c.flags);
    EXPECT_EQ(read.result, S_OK);
    EXPECT_EQ(read.tag, c.answered);
    // The text must be the same in all cases, so a conversion may change only the form.
    EXPECT_EQ(read.text, "SM:x;CN=k;");
  }
}

TEST_F(StrictStoreTest, ReadingEveryPropertyTypesStringsByTheFlag) {
  admin::MessageSpec spec;
  spec.props.push_back(admin::Prop::Unicode(PR_SUBJECT_W, u"s"));
  Ref<IMessage> message(OpenMessage(admin::AddMessage(Inbox(), spec)));
  // A null tag list names no types, so the flag decides the form here just as it does for an
  // untyped tag.
  for (ULONG flags : {0u, MAPI_UNICODE}) {
    ULONG count = 0;
    Buffer<SPropValue> values;
    ASSERT_EQ(message->GetProps(nullptr, flags, &count, values.out()), S_OK);
    ULONG subjectTag = 0;
    for (ULONG i = 0; i < count; ++i) {
      // Matches on the id alone, because the type half of the tag is what this test is about.
      if (PROP_ID(values[i].ulPropTag) == PROP_ID(PR_SUBJECT_W)) subjectTag = values[i].ulPropTag;
    }
    EXPECT_EQ(subjectTag, flags == MAPI_UNICODE ? PR_SUBJECT_W : PR_SUBJECT_A);
  }
}

// A table's flag plays the part that the GetProps flag plays for an object: it types the default
// columns and those asked for without a type.
TEST_F(StrictStoreTest, DefaultAndUntypedTableColumnsFollowTheTablesFlag) {
  const ObjectId ipm = Special(admin::Special::kIpmSubtree);
  admin::CreateFolder(ipm, u"Service E-Mail");
  Ref<IMAPIFolder> subtree(OpenFolder(ipm));
  struct Case {
    ULONG tableFlags;
    bool setColumns;
    ULONG column;    // the display-name column asked for, when set
    ULONG answered;  // the tag the name column carries
  };
  const Case cases[] = {
      {MAPI_UNICODE, false, 0, PR_DISPLAY_NAME_W},
      {0, false, 0, PR_DISPLAY_NAME_A},
      {MAPI_UNICODE, true, CHANGE_PROP_TYPE(PR_DISPLAY_NAME_W, PT_UNSPECIFIED), PR_DISPLAY_NAME_W},
      {0, true, CHANGE_PROP_TYPE(PR_DISPLAY_NAME_W, PT_UNSPECIFIED), PR_DISPLAY_NAME_A},
      // An explicit type is honoured whatever the table was opened with.
      {0, true, PR_DISPLAY_NAME_W, PR_DISPLAY_NAME_W},
      {MAPI_UNICODE, true, PR_DISPLAY_NAME_A, PR_DISPLAY_NAME_A},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "flags " << c.tableFlags << " column " << std::hex << c.column);
    Ref<IMAPITable> table;
    ASSERT_EQ(subtree->GetHierarchyTable(c.tableFlags, table.out()), S_OK);
    if (c.setColumns) {
      // The name goes second because the rows are read at index 1, where the default columns also
      // have it.
      TagList columns({PR_ENTRYID, c.column});
      ASSERT_EQ(table->SetColumns(columns.get(), 0), S_OK);
    }
    Rows rows;
    ASSERT_EQ(table->QueryRows(10, 0, rows.out()), S_OK);
    // The new folder is the fifth row, so fewer rows would make the index below run past the end.
    ASSERT_GE(rows->cRows, 5u);
    const SPropValue& name = rows->aRow[4].lpProps[1];  // after the four standard folders
    EXPECT_EQ(name.ulPropTag, c.answered);
    // Each text check runs only for its own type, so a wrong tag fails the comparison above
    // without the wrong union member being read.
    if (name.ulPropTag == PR_DISPLAY_NAME_A) {
      EXPECT_STREQ(name.Value.lpszA, "Service E-Mail");
    }
    if (name.ulPropTag == PR_DISPLAY_NAME_W) {
      EXPECT_EQ(std::u16string(name.Value.lpszW), u"Service E-Mail");
    }
  }
}

TEST_F(StrictStoreTest, UnknownFlagsAreRefused) {
  Ref<IMessage> message(OpenMessage(AddMail(Inbox(), u"m")));
  Ref<IMAPIFolder> inbox(OpenFolder(Inbox()));
  SizedPropTagArray<1> tags = {1, {PR_SUBJECT_W}};
  ULONG count = 0;
  Buffer<SPropValue> values;
  // MAPI_MODIFY has a meaning for other calls but not for GetProps. It is refused rather than
  // ignored, even next to a flag that is known.
  EXPECT_EQ(message->GetProps(tags.get(), MAPI_UNICODE | MAPI_MODIFY, &count, values.out()),
            MAPI_E_UNKNOWN_FLAGS);
  EXPECT_EQ(values.get(), nullptr);
  Ref<IMAPITable> table;
  EXPECT_EQ(inbox->GetContentsTable(MAPI_CREATE, table.out()), MAPI_E_UNKNOWN_FLAGS);
  EXPECT_EQ(message->GetAttachmentTable(MAPI_UNICODE | MAPI_MODIFY, table.out()),
            MAPI_E_UNKNOWN_FLAGS);
  EXPECT_FALSE(table);
  const MAPINAMEID name = {&PS_MAPI, MNID_STRING, {.lpwstrName = u"WavePost:FolderSyncFlags"}};
  Buffer<SPropTagArray> ids;
  EXPECT_EQ(store_->GetIDsFromNames(1, &name, MAPI_CREATE | MAPI_UNICODE, ids.out()),
            MAPI_E_UNKNOWN_FLAGS);
  // An id of 0 means the name is not mapped: the refused call made nothing, although MAPI_CREATE
  // was among its flags.
  EXPECT_EQ(admin::NamedPropId(device_, PS_MAPI, u"WavePost:FolderSyncFlags"), 0u);
}

// Writing takes both a write option and MAPI_MODIFY. MAPI_CREATE does not stand in for
// MAPI_MODIFY, and MAPI_MODIFY does not turn a read stream into a writable one.
TEST_F(StrictStoreTest, OnlyAStreamOpenedForWritingWithModifyWrites) {
  struct Case {
    ULONG options;
    ULONG flags;
    bool writes;
  };
  const Case cases[] = {
      {STGM_WRITE, MAPI_MODIFY, true},
      {STGM_READWRITE, MAPI_MODIFY, true},
      {STGM_WRITE, MAPI_MODIFY | MAPI_CREATE, true},
      {STGM_READ, MAPI_MODIFY, false},
      {STGM_READ, MAPI_MODIFY | MAPI_CREATE, false},
      {STGM_WRITE, MAPI_CREATE, false},
      {STGM_WRITE, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "options " << c.options << " flags " << c.flags);
    admin::MessageSpec spec;
    spec.props.push_back(admin::Prop::Unicode(PR_BODY_W, u"old"));
    const ObjectId id = admin::AddMessage(Outbox(), spec);
    Ref<IMessage> message(OpenMessage(id));
    Ref<IStream> stream;
    // The open succeeds in all the cases, so a caller learns of missing write access only from
    // Write.
    ASSERT_EQ(message->OpenProperty(PR_BODY_W, &IID_IStream, c.options, c.flags, stream.out()),
              S_OK);
    // Starts at a value that neither outcome gives, so a Write that leaves it untouched is caught
    // in both.
    ULONG written = 7;
    // Three characters of two bytes each make 6.
    EXPECT_EQ(stream->Write(u"new", 6, &written), c.writes ? S_OK : MAPI_E_NO_ACCESS);
    EXPECT_EQ(written, c.writes ? 6u : 0u);
    // Commit succeeds on a stream that may not write as well, so its result says nothing about
    // whether data was stored.
    EXPECT_EQ(stream->Commit(0), S_OK);
    // Both texts have the same length, so overwriting from the start leaves nothing of the old one
    // behind.
    EXPECT_EQ(admin::GetUnicode(id, PR_BODY_W), c.writes ? u"new" : u"old");
  }
}

TEST_F(StrictStoreTest, CreateKeepsAValueAndAMissingPropertyAppearsOnlyWithAWrite) {
  admin::MessageSpec spec;
  spec.props.push_back(admin::Prop::String8(PR_BODY_A, "kept"));
  const ObjectId id = admin::AddMessage(Inbox(), spec);
  Ref<IMessage> message(OpenMessage(id));
  // The reader's open, MAPI_MODIFY | MAPI_CREATE with read access, reads what is there.
  Ref<IStream> reader;
  ASSERT_EQ(message->OpenProperty(PR_BODY_A, &IID_IStream, STGM_READ, MAPI_MODIFY | MAPI_CREATE,
                                  reader.out()),
            S_OK);
  char text[8] = {};
  ULONG read = 0;
  ASSERT_EQ(reader->Read(text, sizeof text, &read), S_OK);
  // The stream's bytes carry no terminator, so the string is built from the count that was read.
  EXPECT_EQ(std::string(text, read), "kept");
  // Without MAPI_CREATE or MAPI_MODIFY a missing property is not found; with either, the open
  // succeeds and the property appears only with a write.
  Ref<IStream> missing;
  EXPECT_EQ(message->OpenProperty(PR_BODY_HTML_A, &IID_IStream, STGM_READ, 0, missing.out()),
            MAPI_E_NOT_FOUND);
  ASSERT_EQ(
      message->OpenProperty(PR_BODY_HTML_A, &IID_IStream, STGM_READ, MAPI_CREATE, missing.out()),
      S_OK);
  EXPECT_EQ(missing->Commit(0), S_OK);
  // A commit on a read stream leaves the property missing, even though the open was given
  // MAPI_CREATE.
  EXPECT_FALSE(admin::GetProp(id, PR_BODY_HTML_A));
  ASSERT_EQ(
      message->OpenProperty(PR_BODY_HTML_A, &IID_IStream, STGM_WRITE, MAPI_MODIFY, missing.out()),
      S_OK);
  EXPECT_EQ(missing->Commit(0), S_OK);
  // There was no Write call here: opening for writing and committing is enough to make the
  // property exist.
  EXPECT_TRUE(admin::GetProp(id, PR_BODY_HTML_A));
  // GetIDsFromNames maps a name it does not know only with MAPI_CREATE.
  const MAPINAMEID name = {&PS_MAPI, MNID_STRING, {.lpwstrName = u"Wavepost:PermanentDelete"}};
  Buffer<SPropTagArray> ids;
  EXPECT_EQ(store_->GetIDsFromNames(1, &name, 0, ids.out()), MAPI_W_ERRORS_RETURNED);
  EXPECT_EQ(PROP_TYPE(ids->aulPropTag[0]), PT_ERROR);
  ASSERT_EQ(store_->GetIDsFromNames(1, &name, MAPI_CREATE, ids.out()), S_OK);
  EXPECT_NE(admin::NamedPropId(device_, PS_MAPI, u"Wavepost:PermanentDelete"), 0u);
  // Only the spelling that was passed is mapped; "WavePost" with a capital P is another name.
  EXPECT_EQ(admin::NamedPropId(device_, PS_MAPI, u"WavePost:PermanentDelete"), 0u);
}

TEST_F(StrictStoreTest, WritesAreAcceptedOnAnObjectOpenedWithoutModify) {
  const ObjectId id = AddMail(Inbox(), u"m");
  Ref<IMessage> message(OpenMessage(id));  // flags 0
  const SPropValue flags = LongValue(PR_MESSAGE_FLAGS, MSGFLAG_READ);
  // The store does not tie SetProps to how the object was opened, unlike a stream, where the flags
  // given at the open decide.
  EXPECT_EQ(message->SetProps(1, &flags, nullptr), S_OK);
  EXPECT_EQ(admin::GetLong(id, PR_MESSAGE_FLAGS), static_cast<LONG>(MSGFLAG_READ));
}

TEST_F(StrictStoreTest, CallLogRecordsFlagsSizesOptionsAndInterface) {
  const ObjectId id = AddMail(Outbox(), u"m");
  Ref<IMessage> message(OpenMessage(id));
  Ref<IStream> stream;
  ASSERT_EQ(message->OpenProperty(PR_BODY_W, &IID_IStream, STGM_WRITE, MAPI_MODIFY, stream.out()),
            S_OK);
  ULONG written = 0;
  ASSERT_EQ(stream->Write("abcd", 4, &written), S_OK);
  Ref<IMAPITable> table;
  ASSERT_EQ(message->GetAttachmentTable(MAPI_UNICODE, table.out()), S_OK);
  Rows rows;
  ASSERT_EQ(table->QueryRows(1, 0, rows.out()), S_OK);
  // All three are released before the log is read, so that the message's release is in it by then.
  stream.reset();
  table.reset();
  message.reset();

  // The filter names an operation and an object and leaves the other two fields empty. Calls on
  // the stream and the table are found under the message's id.
  const auto open = admin::FindCalls({admin::Op::kOpenProperty, id, {}, {}});
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].flags, MAPI_MODIFY);
  EXPECT_EQ(open[0].options, STGM_WRITE);
  // The interface id is optional in a log entry: OpenProperty was given one, while the OpenEntry
  // checked further down records none.
  ASSERT_TRUE(open[0].iid.has_value());
  EXPECT_TRUE(IsEqualIID(*open[0].iid, IID_IStream));
  EXPECT_EQ(admin::FindCalls({admin::Op::kStreamWrite, id, {}, {}}).at(0).size, 4u);
  EXPECT_EQ(admin::FindCalls({admin::Op::kGetAttachmentTable, id, {}, {}}).at(0).flags,
            MAPI_UNICODE);
  // For a stream write the size is in bytes, while for QueryRows it is a number of rows, here the
  // 1 that was asked for.
  EXPECT_EQ(admin::FindCalls({admin::Op::kQueryRows, id, {}, {}}).at(0).size, 1u);
  const auto opened = admin::FindCalls({admin::Op::kSessionOpenEntry, id, {}, {}});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].flags, 0u);
  EXPECT_FALSE(opened[0].iid.has_value());
  // The message's last release is logged; its table and stream are not store objects.
  EXPECT_EQ(admin::CountCalls(admin::Op::kRelease, id), 1u) << admin::DumpCallLog();
}

}  // namespace
}  // namespace mapi_test

namespace mapi_test {
namespace {

// An action registered for a call lets a test change things between two calls of the code it
// watches. It runs just before the chosen call, which then goes ahead as usual.
TEST_F(StrictStoreTest, AnActionRunsBeforeTheNthCallWhichThenGoesOn) {
  const ObjectId message = AddMail(Inbox(), u"m");
  Ref<IMessage> opened(OpenMessage(message));
  std::vector<std::size_t> logged;  // the log's length when the action ran
  // The 2 picks the second GetProps on this message. The action captures the vector by reference,
  // so the reads that trigger it have to happen while that vector is alive.
  const admin::FaultId action = admin::RunBeforeCall(admin::Op::kGetProps, message, 2, [&] {
    logged.push_back(admin::CountCalls(admin::Op::kGetProps, message));
  });
  for (int i = 0; i < 3; ++i) {
    // Starts as a failure, so a read that never reports its result cannot pass as S_OK.
    HRESULT result = E_FAIL;
    ReadOne(opened.get(), PR_SUBJECT_W, &result);
    EXPECT_EQ(result, S_OK);
  }
  // Once, before the second read was logged.
  EXPECT_EQ(logged, std::vector<std::size_t>{1});
  EXPECT_EQ(admin::FaultHits(action), 1u);
}

}  // namespace
}  // namespace mapi_test
