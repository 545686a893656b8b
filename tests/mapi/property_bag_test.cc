// Property values through SetProps and GetProps, computed properties and bad input.
#include <cstring>

#include "tests/mapi/mapi_fixture.h"

namespace mapi_test {
namespace {

// Checks property reads and writes made through the MAPI interfaces against what the admin side of
// the test store holds. Most tests build a message or folder with admin calls, open it as a MAPI
// object, call SetProps or GetProps on it, and then compare tags, values and result codes. Reading
// back through admin as well shows that a write reached the store and not just the open object.
// Both reopened namespace blocks share the fixture declared here, since they name the same unnamed
// namespace of one source file.
class PropertyTest : public MapiTest {};

struct RoundTrip {
  const char* name;
  SPropValue value;
};

// Compares the whole tag first, so a value that came back as PT_ERROR never equals the one that
// was set. A type without a case falls through to false, which makes a round trip of a new type
// fail until its comparison is added here.
bool SameValue(const SPropValue& a, const SPropValue& b) {
  if (a.ulPropTag != b.ulPropTag) return false;
  switch (PROP_TYPE(a.ulPropTag)) {
    case PT_I2:
      return a.Value.i == b.Value.i;
    case PT_LONG:
      return a.Value.l == b.Value.l;
    case PT_BOOLEAN:
      // Any nonzero value is true in a MAPI boolean, so truth is compared and not the stored
      // number: 1 and 0xFFFF count as equal.
      return (a.Value.b != 0) == (b.Value.b != 0);
    case PT_I8:
    case PT_SYSTIME:
      return a.Value.li == b.Value.li;
    case PT_STRING8:
      return std::strcmp(a.Value.lpszA, b.Value.lpszA) == 0;
    case PT_UNICODE:
      return std::u16string(a.Value.lpszW) == std::u16string(b.Value.lpszW);
    case PT_BINARY:
      // The lengths must match before the bytes are looked at, and a length of 0 ends the test
      // early, so memcmp never gets a null lpb from an empty binary.
      return a.Value.bin.cb == b.Value.bin.cb &&
             (a.Value.bin.cb == 0 ||
              std::memcmp(a.Value.bin.lpb, b.Value.bin.lpb, a.Value.bin.cb) == 0);
  }
  return false;
}

// Sets the same eight values on three kinds of object and reads them back in one call, so the
// three are held to the same behaviour for each type.
TEST_F(PropertyTest, EveryTypeRoundTripsOnMessagesAttachmentsAndFolders) {
  static char text8[] = "plain body";
  static char empty8[] = "";
  static WCHAR text16[] = u"SM:Subject;CN=key;";
  // The leading 0 would cut the value short if it were handled as a terminated string, and 0xFF
  // would show a sign or character conversion.
  static BYTE bytes[] = {0, 1, 2, 0xFF};
  std::vector<SPropValue> values(8);
  values[0].ulPropTag = PR_MESSAGE_FLAGS;
  values[0].Value.l = 0x28;
  values[1].ulPropTag = PR_CE_TAKEN;
  values[1].Value.b = 1;
  values[2].ulPropTag = PR_SUBJECT_W;
  values[2].Value.lpszW = text16;
  values[3].ulPropTag = PR_BODY_A;
  values[3].Value.lpszA = text8;
  values[4].ulPropTag = PR_CE_MIME_TEXT;
  values[4].Value.bin = SBinary{sizeof bytes, bytes};
  values[5].ulPropTag = PROP_TAG(PT_I2, 0x8600);
  // A negative value shows that the sign survives in the 16-bit type.
  values[5].Value.i = -7;
  values[6].ulPropTag = PROP_TAG(PT_I8, 0x8601);
  // The value needs more than 32 bits; cut to 32 it would read back as 0x3456789A and fail the
  // comparison.
  values[6].Value.li = 0x123456789ALL;
  values[7].ulPropTag = PR_BODY_HTML_A;
  // An empty string is a value in its own right: it must come back as PT_STRING8 with no
  // characters, not as a missing property.
  values[7].Value.lpszA = empty8;

  admin::MessageSpec spec;
  // One default attachment is needed so that OpenAttach(0) below has something to open.
  spec.attachments.push_back({});
  const ObjectId message = admin::AddMessage(Inbox(), spec);
  Ref<IMessage> opened(OpenMessage(message));
  Ref<IAttach> attachment;
  ASSERT_EQ(opened->OpenAttach(0, nullptr, MAPI_MODIFY, attachment.out()), S_OK);
  Ref<IMAPIFolder> folder(OpenFolder(Inbox()));

  for (IMAPIProp* object :
       {static_cast<IMAPIProp*>(opened.get()), static_cast<IMAPIProp*>(attachment.get()),
        static_cast<IMAPIProp*>(folder.get())}) {
    ASSERT_EQ(object->SetProps(static_cast<ULONG>(values.size()), values.data(), nullptr), S_OK);
    // SPropTagArray is a ULONG count followed by that many ULONG tags, so a flat vector has the
    // same layout. Here it holds nine words: the count 8 and then the eight tags. The count has to
    // stay first, because the vector is cast to that type below.
    std::vector<ULONG> words = {static_cast<ULONG>(values.size())};
    for (const SPropValue& value : values) words.push_back(value.ulPropTag);
    ULONG count = 0;
    Buffer<SPropValue> read;
    // S_OK matters here: one unreadable property would turn the result into
    // MAPI_W_ERRORS_RETURNED.
    ASSERT_EQ(object->GetProps(reinterpret_cast<SPropTagArray*>(words.data()), MAPI_UNICODE, &count,
                               read.out()),
              S_OK);
    // Stops before the loop below indexes the buffer with a count it does not have.
    ASSERT_EQ(count, values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_TRUE(SameValue(read[i], values[i])) << "value " << i;
    }
  }
  // The device side reads what the library wrote.
  EXPECT_EQ(admin::GetUnicode(message, PR_SUBJECT_W), u"SM:Subject;CN=key;");
  EXPECT_EQ(admin::GetProp(message, PR_CE_MIME_TEXT)->bytes, std::vector<BYTE>(bytes, bytes + 4));
}

// GetProps gives one slot for each requested tag, in the order asked, so a caller can index the
// result by its own list even when some properties are missing.
TEST_F(PropertyTest, ValuesComeBackInRequestedOrderWithMissingOnesAsErrors) {
  const ObjectId message = AddMail(Inbox(), u"hello");
  Ref<IMessage> opened(OpenMessage(message));
  TagList tags({PR_SENDER_EMAIL_ADDRESS_W, PR_SUBJECT_W, PR_MESSAGE_CLASS_W, PR_BODY_W});
  ULONG count = 0;
  Buffer<SPropValue> values;
  // This is a warning and not a failure: the array is still returned, and the caller has to look
  // at each slot's type to find the missing ones.
  EXPECT_EQ(opened->GetProps(tags.get(), MAPI_UNICODE, &count, values.out()),
            MAPI_W_ERRORS_RETURNED);
  ASSERT_EQ(count, 4u);
  // A missing property keeps its id and has its type replaced by PT_ERROR; the reason is then in
  // Value.err.
  EXPECT_EQ(values[0].ulPropTag, PROP_TAG(PT_ERROR, 0x0C1F));
  EXPECT_EQ(values[0].Value.err, MAPI_E_NOT_FOUND);
  EXPECT_EQ(values[1].ulPropTag, PR_SUBJECT_W);
  EXPECT_EQ(std::u16string(values[1].Value.lpszW), u"hello");
  EXPECT_EQ(values[2].ulPropTag, PR_MESSAGE_CLASS_W);
  EXPECT_EQ(values[3].ulPropTag, PROP_TAG(PT_ERROR, 0x1000));
}

TEST_F(PropertyTest, ComputedPropertiesFollowTheStore) {
  admin::MessageSpec spec;
  spec.attachments.push_back(Attachment(u"message.dat", Bytes("12345"), 0u));
  // No data is given for this one, unlike the first with its five bytes, which is what the size
  // checks below rely on.
  spec.attachments.push_back(Attachment(u"partial.bin", std::nullopt, 0x00010000u));
  const ObjectId message = admin::AddMessage(Inbox(), spec);
  const ObjectId bare = AddMail(Inbox(), u"bare");
  Ref<IMessage> opened(OpenMessage(message));
  Ref<IMessage> bareOpened(OpenMessage(bare));

  const SPropValue entry = ReadOne(opened.get(), PR_ENTRYID);
  // The bytes are read after ReadOne has returned, so this relies on the fixture keeping the
  // value's memory alive. Copying into a vector compares content and length together.
  EXPECT_EQ(std::vector<BYTE>(entry.Value.bin.lpb, entry.Value.bin.lpb + entry.Value.bin.cb),
            admin::EntryIdOf(message));
  const SPropValue parent = ReadOne(opened.get(), PR_PARENT_ENTRYID);
  EXPECT_EQ(std::vector<BYTE>(parent.Value.bin.lpb, parent.Value.bin.lpb + parent.Value.bin.cb),
            admin::EntryIdOf(Inbox()));
  EXPECT_EQ(ReadOne(opened.get(), PR_HASATTACH).Value.b, 1);
  EXPECT_EQ(ReadOne(bareOpened.get(), PR_HASATTACH).Value.b, 0);

  Ref<IAttach> first, second;
  ASSERT_EQ(opened->OpenAttach(0, nullptr, MAPI_MODIFY, first.out()), S_OK);
  ASSERT_EQ(opened->OpenAttach(1, nullptr, MAPI_MODIFY, second.out()), S_OK);
  // Attachment numbers count from 0 in the order the attachments were added to the spec.
  EXPECT_EQ(ReadOne(first.get(), PR_ATTACH_NUM).Value.l, 0);
  EXPECT_EQ(ReadOne(second.get(), PR_ATTACH_NUM).Value.l, 1);
  // The size is computed from the data: "12345" is 5 bytes.
  EXPECT_EQ(ReadOne(first.get(), PR_ATTACH_SIZE).Value.l, 5);
  // Not downloaded yet: no data, so no size.
  EXPECT_EQ(ReadOne(second.get(), PR_ATTACH_SIZE).ulPropTag, PROP_TAG(PT_ERROR, 0x0E20));
  // An attachment has no entry id of its own, so the tag answers as an error even though the
  // message holding it has one.
  EXPECT_EQ(ReadOne(first.get(), PR_ENTRYID).ulPropTag, PROP_TAG(PT_ERROR, 0x0FFF));

  Ref<IMAPIFolder> inbox(OpenFolder(Inbox()));
  EXPECT_EQ(std::u16string(ReadOne(inbox.get(), PR_DISPLAY_NAME_W).Value.lpszW), u"Inbox");
}

// Ids are computed only where nothing of the tag is stored: a stored one answers first, on a
// message and on a folder alike; the root, with no parent, names itself as its parent.
TEST_F(PropertyTest, StoredIdsComeBeforeComputedOnesAndTheRootIsItsOwnParent) {
  const std::vector<BYTE> storedEntry = Bytes("stored entry id");
  const std::vector<BYTE> storedParent = Bytes("stored parent");
  admin::MessageSpec spec;
  spec.props.push_back(admin::Prop::Binary(PR_ENTRYID, storedEntry));
  spec.props.push_back(admin::Prop::Binary(PR_PARENT_ENTRYID, storedParent));
  const ObjectId message = admin::AddMessage(Inbox(), spec);
  const ObjectId folder = admin::CreateFolder(Inbox(), u"Sub");
  // Only the parent id is stored on the folder. Its PR_ENTRYID must therefore still be computed,
  // which shows that the choice is made tag by tag.
  ASSERT_TRUE(admin::SetProps(folder, {admin::Prop::Binary(PR_PARENT_ENTRYID, storedParent)}));
  Ref<IMessage> opened(OpenMessage(message));
  Ref<IMAPIFolder> sub(OpenFolder(folder));
  Ref<IMAPIFolder> root(OpenFolder(Special(admin::Special::kRoot)));
  // Returns an empty vector for anything but a binary value. Without that check an error answer
  // would have its code read as a length and a pointer from the same union.
  auto bytes = [this](IMAPIProp* object, ULONG tag) {
    const SPropValue value = ReadOne(object, tag);
    if (PROP_TYPE(value.ulPropTag) != PT_BINARY) return std::vector<BYTE>{};
    return std::vector<BYTE>(value.Value.bin.lpb, value.Value.bin.lpb + value.Value.bin.cb);
  };
  EXPECT_EQ(bytes(opened.get(), PR_ENTRYID), storedEntry);
  EXPECT_EQ(bytes(opened.get(), PR_PARENT_ENTRYID), storedParent);
  EXPECT_EQ(bytes(sub.get(), PR_ENTRYID), admin::EntryIdOf(folder));
  EXPECT_EQ(bytes(sub.get(), PR_PARENT_ENTRYID), storedParent);
  const std::vector<BYTE> rootId = admin::EntryIdOf(Special(admin::Special::kRoot));
  EXPECT_EQ(bytes(root.get(), PR_ENTRYID), rootId);
  EXPECT_EQ(bytes(root.get(), PR_PARENT_ENTRYID), rootId);
}

// The computed numbers likewise: a message's flags, PR_HASATTACH, an attachment's number and
// size answer their stored property where there is one, in a read and in a table's row alike.
TEST_F(PropertyTest, StoredNumbersComeBeforeComputedOnes) {
  admin::MessageSpec spec;
  spec.props.push_back(admin::Prop::Long(PR_MESSAGE_FLAGS, 9));
  // The stored false contradicts the attachment added below, so a computed answer would be true
  // and the two cannot be confused.
  spec.props.push_back(admin::Prop::Bool(PR_HASATTACH, false));
  admin::AttachmentSpec attachment = Attachment(u"a.bin", Bytes("12345"), 0u);
  // Both stored numbers differ from what would be computed: 7 against position 0, and 70 against
  // the 5 bytes of data.
  attachment.props.push_back(admin::Prop::Long(PR_ATTACH_NUM, 7));
  attachment.props.push_back(admin::Prop::Long(PR_ATTACH_SIZE, 70));
  spec.attachments.push_back(attachment);
  const ObjectId message = admin::AddMessage(Inbox(), spec);
  Ref<IMessage> opened(OpenMessage(message));
  EXPECT_EQ(ReadOne(opened.get(), PR_MESSAGE_FLAGS).Value.l, 9);
  // The tag is checked as well as the value, because an error slot could also happen to read as 0.
  EXPECT_EQ(ReadOne(opened.get(), PR_HASATTACH).ulPropTag, PR_HASATTACH);
  EXPECT_EQ(ReadOne(opened.get(), PR_HASATTACH).Value.b, 0);
  Ref<IMAPITable> table;
  ASSERT_EQ(opened->GetAttachmentTable(MAPI_UNICODE, table.out()), S_OK);
  // The rows carry their values in this column order, so index 0 below is the number and index 1
  // the size.
  TagList columns({PR_ATTACH_NUM, PR_ATTACH_SIZE});
  ASSERT_EQ(table->SetColumns(columns.get(), 0), S_OK);
  Rows rows;
  ASSERT_EQ(table->QueryRows(1, 0, rows.out()), S_OK);
  ASSERT_EQ(rows->cRows, 1u);
  EXPECT_EQ(rows->aRow[0].lpProps[0].ulPropTag, PR_ATTACH_NUM);
  EXPECT_EQ(rows->aRow[0].lpProps[0].Value.l, 7);
  EXPECT_EQ(rows->aRow[0].lpProps[1].Value.l, 70);
  // Opened by its own number, which the stored property does not change.
  Ref<IAttach> first;
  ASSERT_EQ(opened->OpenAttach(0, nullptr, MAPI_MODIFY, first.out()), S_OK);
  EXPECT_EQ(ReadOne(first.get(), PR_ATTACH_SIZE).Value.l, 70);
  // Nothing stored: computed, a boolean as one.
  const ObjectId bare = AddMail(Inbox(), u"bare");
  Ref<IMessage> bareOpened(OpenMessage(bare));
  EXPECT_EQ(ReadOne(bareOpened.get(), PR_MESSAGE_FLAGS).ulPropTag, PR_MESSAGE_FLAGS);
  EXPECT_EQ(ReadOne(bareOpened.get(), PR_MESSAGE_FLAGS).Value.l, 0);
  const SPropValue none = ReadOne(bareOpened.get(), PR_HASATTACH);
  EXPECT_EQ(none.ulPropTag, PR_HASATTACH);
  EXPECT_EQ(none.Value.b, 0);
}

// A refused property does not fail the call: SetProps returns S_OK, lists the refused one in the
// problem array and still writes the others.
TEST_F(PropertyTest, ComputedPropertiesCannotBeSet) {
  const ObjectId message = AddMail(Inbox(), u"x");
  Ref<IMessage> opened(OpenMessage(message));
  std::vector<BYTE> fake = Bytes("not an id");
  SPropValue values[] = {BinaryValue(PR_ENTRYID, fake), LongValue(PR_MSG_STATUS, 5)};
  SPropProblemArray* problems = nullptr;
  // The caller has to look at the problem array to learn of a refusal, since the result alone does
  // not show it.
  EXPECT_EQ(opened->SetProps(2, values, &problems), S_OK);
  ASSERT_NE(problems, nullptr);
  EXPECT_EQ(problems->cProblem, 1u);
  // ulIndex is the position in the caller's array, here 0 for PR_ENTRYID; the status at index 1
  // went through.
  EXPECT_EQ(problems->aProblem[0].ulIndex, 0u);
  // The array is allocated for the caller, who has to free it with MAPIFreeBuffer.
  MAPIFreeBuffer(problems);
  // The refused value was 9 bytes long, so a length of 20 shows that the real id is still in
  // place.
  EXPECT_EQ(admin::EntryIdOf(message).size(), 20u);
  EXPECT_EQ(admin::GetLong(message, PR_MSG_STATUS), 5);
}

TEST_F(PropertyTest, OneSetPropsAddsReplacesAndLetsTheLastOfATagWin) {
  const ObjectId message = AddMail(Inbox(), u"before");
  Ref<IMessage> opened(OpenMessage(message));
  // The subject appears twice with another property between, so the later one must replace the
  // earlier even when they are not adjacent.
  SPropValue values[] = {UnicodeValue(PR_SUBJECT_W, u"first"), LongValue(PR_MSG_STATUS, 3),
                         UnicodeValue(PR_SUBJECT_W, u"last")};
  ASSERT_EQ(opened->SetProps(3, values, nullptr), S_OK);
  // Compares the whole property, so the type is checked along with the text.
  EXPECT_EQ(admin::GetProp(message, PR_SUBJECT_W), admin::Prop::Unicode(PR_SUBJECT_W, u"last"));
  EXPECT_EQ(admin::GetLong(message, PR_MSG_STATUS), 3);
  SPropValue again = LongValue(PR_MSG_STATUS, 4);
  ASSERT_EQ(opened->SetProps(1, &again, nullptr), S_OK);
  EXPECT_EQ(admin::GetLong(message, PR_MSG_STATUS), 4);
}

// The values are checked as a whole before any is applied: a good value ahead of a bad one must
// not be written.
TEST_F(PropertyTest, BadValuesChangeNothing) {
  const ObjectId message = AddMail(Inbox(), u"before");
  Ref<IMessage> opened(OpenMessage(message));
  SPropValue nullText = UnicodeValue(PR_SUBJECT_W, nullptr);
  SPropValue good = UnicodeValue(PR_SUBJECT_W, u"after");
  SPropValue badType{};
  badType.ulPropTag = PROP_TAG(PT_ERROR, 0x0037);
  SPropValue nullBinary{};
  nullBinary.ulPropTag = PR_CE_MIME_TEXT;
  // A length of 4 with no bytes behind it is refused rather than read.
  nullBinary.Value.bin = SBinary{4, nullptr};
  for (const SPropValue& bad : {nullText, badType, nullBinary}) {
    // The good value comes first on purpose. If values were applied one at a time, "after" would
    // already be stored when the bad one was met.
    SPropValue pair[] = {good, bad};
    EXPECT_EQ(opened->SetProps(2, pair, nullptr), MAPI_E_INVALID_PARAMETER);
  }
  EXPECT_EQ(opened->SetProps(1, nullptr, nullptr), MAPI_E_INVALID_PARAMETER);
  // One check after all the calls is enough, because nothing in between sets the subject back to
  // "before".
  EXPECT_EQ(admin::GetUnicode(message, PR_SUBJECT_W), u"before");

  ULONG count = 0;
  SPropValue* values = nullptr;
  TagList tags({PR_SUBJECT_W});
  EXPECT_EQ(opened->GetProps(tags.get(), 0, nullptr, &values), MAPI_E_INVALID_PARAMETER);
  EXPECT_EQ(opened->GetProps(tags.get(), 0, &count, nullptr), MAPI_E_INVALID_PARAMETER);
}

// Each id is checked in two ways: admin maps it to the expected folder, and the store's own
// OpenEntry accepts it and reports a folder.
TEST_F(PropertyTest, StoreAnswersItsSpecialFolderIds) {
  struct Case {
    ULONG tag;
    admin::Special folder;
  };
  for (const Case& c : {Case{PR_IPM_SUBTREE_ENTRYID, admin::Special::kIpmSubtree},
                        Case{PR_CE_INBOX_ENTRYID, admin::Special::kInbox},
                        Case{PR_CE_OUTBOX_ENTRYID, admin::Special::kOutbox},
                        Case{PR_IPM_SENTMAIL_ENTRYID, admin::Special::kSentItems},
                        Case{PR_IPM_WASTEBASKET_ENTRYID, admin::Special::kDeletedItems}}) {
    const SPropValue value = ReadOne(store_, c.tag);
    // Stops here on an error slot, whose union does not hold a length and pointer for the lines
    // below.
    ASSERT_EQ(value.ulPropTag, c.tag);
    const std::vector<BYTE> id(value.Value.bin.lpb, value.Value.bin.lpb + value.Value.bin.cb);
    EXPECT_EQ(admin::FromEntryId(id), Special(c.folder));
    ULONG type = 0;
    Ref<IUnknown> folder;
    ASSERT_EQ(store_->OpenEntry(value.Value.bin.cb, value.Value.bin.lpb, nullptr, MAPI_MODIFY,
                                &type, folder.out()),
              S_OK);
    EXPECT_EQ(type, MAPI_FOLDER);
  }
}

// Overrides the device options so that the store lacks one property; it needs its own fixture
// because the options belong to the device and not to a single test.
class OmittedWastebasketTest : public MapiTest {
  admin::DeviceOptions Options() const override {
    admin::DeviceOptions options;
    options.omitStoreProps = {PR_IPM_WASTEBASKET_ENTRYID};
    return options;
  }
};

TEST_F(OmittedWastebasketTest, OmittedStorePropertyReadsAsError) {
  HRESULT hr = S_OK;
  const SPropValue value = ReadOne(store_, PR_IPM_WASTEBASKET_ENTRYID, &hr);
  // ReadOne hands back the GetProps result through its third argument, so the warning can be told
  // from a plain success.
  EXPECT_EQ(hr, MAPI_W_ERRORS_RETURNED);
  EXPECT_EQ(value.ulPropTag, PROP_TAG(PT_ERROR, 0x35E3));
  // Another special folder id still answers, so the omission is confined to the listed tag.
  EXPECT_EQ(ReadOne(store_, PR_CE_OUTBOX_ENTRYID).ulPropTag, PR_CE_OUTBOX_ENTRYID);
}

// Ids for names are assigned by the store, so the test does not expect particular numbers. It
// checks that they are distinct, stable, outside the range 0x8103 to 0x8112, and the same as admin
// reports.
TEST_F(PropertyTest, NamedPropertiesGetStoreIdsClearOfTheFixedRange) {
  const WCHAR* names[] = {u"WavePost:FolderSyncFlags", u"WavePost:PermanentID",
                          u"WavePost:ParentID",        u"WavePost:FolderName",
                          u"Wavepost:PermanentDelete", u"Wavepost:DeleteAfterSend"};
  std::vector<MAPINAMEID> records(6);
  for (int i = 0; i < 6; ++i) {
    // A named property is identified by the GUID, the kind and the name together.
    records[i].lpguid = &PS_MAPI;
    records[i].ulKind = MNID_STRING;
    records[i].Kind.lpwstrName = names[i];
  }
  Buffer<SPropTagArray> first;
  ASSERT_EQ(store_->GetIDsFromNames(6, records.data(), MAPI_CREATE, first.out()), S_OK);
  ASSERT_EQ(first->cValues, 6u);
  for (ULONG i = 0; i < 6; ++i) {
    const ULONG tag = first->aulPropTag[i];
    // A name says nothing about a type, so the tag comes back untyped and the caller has to put
    // the type in before using it to set a value.
    EXPECT_EQ(PROP_TYPE(tag), PT_UNSPECIFIED);
    EXPECT_TRUE(PROP_ID(tag) < 0x8103 || PROP_ID(tag) > 0x8112) << std::hex << tag;
    // Compares with the earlier tags only, which covers each pair once.
    for (ULONG j = 0; j < i; ++j) EXPECT_NE(tag, first->aulPropTag[j]);
    EXPECT_EQ(admin::NamedPropId(device_, PS_MAPI, names[i]), PROP_ID(tag));
  }
  // The same names map to the same ids, also without MAPI_CREATE.
  Buffer<SPropTagArray> again;
  ASSERT_EQ(store_->GetIDsFromNames(6, records.data(), 0, again.out()), S_OK);
  for (ULONG i = 0; i < 6; ++i) EXPECT_EQ(again->aulPropTag[i], first->aulPropTag[i]);

  // An unknown name without MAPI_CREATE, and a record without a name, come back as errors.
  MAPINAMEID odd[2] = {records[0], records[0]};
  odd[0].Kind.lpwstrName = u"wavepost:folderSyncFlags";  // names are case-sensitive
  odd[1].Kind.lpwstrName = nullptr;
  Buffer<SPropTagArray> errors;
  // As with GetProps, the array is returned alongside the warning, with an error type in each slot
  // that could not be mapped.
  ASSERT_EQ(store_->GetIDsFromNames(2, odd, 0, errors.out()), MAPI_W_ERRORS_RETURNED);
  EXPECT_EQ(PROP_TYPE(errors->aulPropTag[0]), PT_ERROR);
  EXPECT_EQ(PROP_TYPE(errors->aulPropTag[1]), PT_ERROR);
  // A count of zero is refused even though the records pointer is good and MAPI_CREATE is given.
  EXPECT_EQ(store_->GetIDsFromNames(0, records.data(), MAPI_CREATE, errors.out()),
            MAPI_E_INVALID_PARAMETER);
}

}  // namespace
}  // namespace mapi_test

namespace mapi_test {
namespace {

TEST_F(PropertyTest, NullTagListReadsEverythingAndFolderNamesCanBeSet) {
  admin::MessageSpec spec;
  spec.props.push_back(admin::Prop::Unicode(PR_SUBJECT_W, u"s"));
  const ObjectId message = admin::AddMessage(Inbox(), spec);
  Ref<IMessage> opened(OpenMessage(message));
  ULONG count = 0;
  Buffer<SPropValue> values;
  ASSERT_EQ(opened->GetProps(nullptr, MAPI_UNICODE, &count, values.out()), S_OK);
  std::vector<ULONG> tags;
  for (ULONG i = 0; i < count; ++i) tags.push_back(values[i].ulPropTag);
  // The order is part of the check: the stored subject comes first, then the computed properties.
  // Another stored property in the spec, or another computed one in the store, changes this list.
  EXPECT_EQ(tags, (std::vector<ULONG>{PR_SUBJECT_W, PR_ENTRYID, PR_PARENT_ENTRYID, PR_HASATTACH,
                                      PR_MESSAGE_FLAGS}));

  const ObjectId folder = admin::CreateFolder(Special(admin::Special::kIpmSubtree), u"Old");
  Ref<IMAPIFolder> opened2(OpenFolder(folder));
  SPropValue name = UnicodeValue(PR_DISPLAY_NAME_W, u"Service E-Mail");
  ASSERT_EQ(opened2->SetProps(1, &name, nullptr), S_OK);
  // Looking the folder up by its new name and getting the same id shows a rename in place, not a
  // second folder.
  EXPECT_EQ(admin::FindFolder(Special(admin::Special::kIpmSubtree), u"Service E-Mail"), folder);
}

}  // namespace
}  // namespace mapi_test
