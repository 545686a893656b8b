// Folders, messages and attachments: opening, creating, moving, deleting, recipients, submit.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/ce/kernel.h"
#include "tests/mapi/mapi_fixture.h"

namespace mapi_test {
namespace {

// Drives the MAPI interfaces as a client would and checks the outcome through the admin calls,
// which look at the same objects from the device side. A typical test adds mail with admin, makes
// its call through session_, store_, a folder or an open message, and then asks admin for
// contents, parents or properties. Objects go by two names: an ObjectId for admin and a 20-byte
// entry id for MAPI, with admin::EntryIdOf leading from the first to the second. The threaded
// tests run the same calls side by side and compare their tallies once the threads have ended.
class ObjectsTest : public MapiTest {
 protected:
  // The list borrows everything: it points at the caller's binary, which points into id's buffer.
  // Both must outlive the returned list, and id must not be resized while the list is in use.
  ENTRYLIST ListOf(std::vector<BYTE>& id, SBinary& binary) {
    binary = SBinary{static_cast<ULONG>(id.size()), id.data()};
    return ENTRYLIST{1, &binary};
  }
};

TEST_F(ObjectsTest, OpenEntryReportsTheObjectType) {
  const ObjectId message = AddMail(Inbox(), u"m");
  struct Case {
    ObjectId object;
    ULONG type;
  };
  for (const Case& c : {Case{message, MAPI_MESSAGE}, Case{Inbox(), MAPI_FOLDER},
                        Case{admin::StoreOf(device_), MAPI_STORE}}) {
    std::vector<BYTE> id = admin::EntryIdOf(c.object);
    // Each object is opened three ways: through the session, the store and a folder. The folder is
    // the Outbox, which holds none of the three objects, so a folder must also resolve entry ids
    // from outside itself.
    for (int via = 0; via < 3; ++via) {
      ULONG type = 0;
      Ref<IUnknown> object;
      // Starts as a failure, so a pass that reached none of the three calls could not succeed.
      HRESULT hr = E_FAIL;
      if (via == 0) hr = session_->OpenEntry(20, id.data(), nullptr, 0, &type, object.out());
      if (via == 1)
        hr = store_->OpenEntry(20, id.data(), nullptr, MAPI_MODIFY, &type, object.out());
      if (via == 2) {
        Ref<IMAPIFolder> folder(OpenFolder(Outbox()));
        hr = folder->OpenEntry(20, id.data(), nullptr, 0, &type, object.out());
      }
      EXPECT_EQ(hr, S_OK);
      EXPECT_EQ(type, c.type);
      EXPECT_TRUE(object);
    }
  }
  // The object type may go unasked.
  std::vector<BYTE> id = admin::EntryIdOf(Inbox());
  Ref<IUnknown> object;
  EXPECT_EQ(store_->OpenEntry(20, id.data(), nullptr, 0, nullptr, object.out()), S_OK);
  // An entry is never a stream.
  Ref<IUnknown> stream;
  EXPECT_EQ(session_->OpenEntry(20, id.data(), &IID_IStream, 0, nullptr, stream.out()),
            E_NOINTERFACE);
  EXPECT_FALSE(stream);
}

TEST_F(ObjectsTest, UnknownAndMalformedEntryIdsAreRefused) {
  const ObjectId message = AddMail(Inbox(), u"m");
  // Taken while the message still exists, so the bytes are well formed and name an object that is
  // gone later. That is why this case expects MAPI_E_NOT_FOUND where the others expect
  // MAPI_E_INVALID_ENTRYID.
  std::vector<BYTE> gone = admin::EntryIdOf(message);
  ASSERT_TRUE(admin::DeleteObject(message));
  // Twenty characters, the length of a real entry id, so it has to be refused for its content and
  // not its size.
  std::vector<BYTE> garbage = Bytes("0123456789abcdefghij");
  std::vector<BYTE> shortId(gone.begin(), gone.begin() + 10);
  const admin::DeviceId other = admin::CreateDevice();
  // Names a real inbox, but on another device; through this session it counts as invalid, not as
  // missing.
  std::vector<BYTE> foreign = admin::EntryIdOf(admin::SpecialFolder(other, admin::Special::kInbox));
  struct Case {
    std::vector<BYTE>* id;
    HRESULT expected;
  };
  for (const Case& c :
       {Case{&gone, MAPI_E_NOT_FOUND}, Case{&garbage, MAPI_E_INVALID_ENTRYID},
        Case{&shortId, MAPI_E_INVALID_ENTRYID}, Case{&foreign, MAPI_E_INVALID_ENTRYID}}) {
    ULONG type = 99;
    // A non-null start value shows that a failed open writes null to the out pointer and does not
    // merely leave it alone.
    IUnknown* object = reinterpret_cast<IUnknown*>(0x1);
    EXPECT_EQ(session_->OpenEntry(static_cast<ULONG>(c.id->size()), c.id->data(), nullptr, 0, &type,
                                  &object),
              c.expected);
    EXPECT_EQ(object, nullptr);
  }
  IUnknown* object = nullptr;
  EXPECT_EQ(session_->OpenEntry(0, nullptr, nullptr, 0, nullptr, &object), MAPI_E_INVALID_ENTRYID);
  // The id alone would give MAPI_E_NOT_FOUND, so the answer shows that the missing out pointer
  // takes precedence over the lookup.
  EXPECT_EQ(session_->OpenEntry(20, gone.data(), nullptr, 0, nullptr, nullptr),
            MAPI_E_INVALID_PARAMETER);
}

TEST_F(ObjectsTest, CompareEntryIdsNamesTheSameObject) {
  const ObjectId a = AddMail(Inbox(), u"a");
  const ObjectId b = AddMail(Inbox(), u"b");
  // idA and idA2 are separate buffers, so a match has to come from the bytes and not from equal
  // pointers.
  std::vector<BYTE> idA = admin::EntryIdOf(a), idA2 = admin::EntryIdOf(a),
                    idB = admin::EntryIdOf(b);
  // Neither 0 nor 1, so the first comparison has to write its answer.
  ULONG same = 7;
  ASSERT_EQ(session_->CompareEntryIDs(20, idA.data(), 20, idA2.data(), 0, &same), S_OK);
  EXPECT_EQ(same, 1u);
  ASSERT_EQ(session_->CompareEntryIDs(20, idA.data(), 20, idB.data(), 0, &same), S_OK);
  EXPECT_EQ(same, 0u);
  EXPECT_EQ(session_->CompareEntryIDs(0, nullptr, 20, idB.data(), 0, &same),
            MAPI_E_INVALID_ENTRYID);
  EXPECT_EQ(same, 0u);
}

TEST_F(ObjectsTest, CreatedMessageLivesInTheFolderAndWritesGoStraightThrough) {
  Ref<IMAPIFolder> outbox(OpenFolder(Outbox()));
  Ref<IMessage> message;
  ASSERT_EQ(outbox->CreateMessage(nullptr, 0, message.out()), S_OK);
  // The new message is in the folder as soon as CreateMessage returns, with no save in between.
  // The test relies on this to learn its ObjectId.
  ASSERT_EQ(admin::Contents(Outbox()).size(), 1u);
  const ObjectId id = admin::Contents(Outbox())[0];
  SPropValue subject = UnicodeValue(PR_SUBJECT_W, u"SM:x;CN=k;");
  ASSERT_EQ(message->SetProps(1, &subject, nullptr), S_OK);
  // No SaveChanges comes before this read: SetProps alone makes the value visible on the device
  // side.
  EXPECT_EQ(admin::GetUnicode(id, PR_SUBJECT_W), u"SM:x;CN=k;");

  SPropValue recipient[] = {LongValue(PR_RECIPIENT_TYPE, MAPI_TO),
                            UnicodeValue(PR_ADDRTYPE_W, u"SMTP"),
                            UnicodeValue(PR_EMAIL_ADDRESS_W, u"a@example.com")};
  ADRLIST list{1, {{0, 3, recipient}}};
  ASSERT_EQ(message->ModifyRecipients(MODRECIP_ADD, &list), S_OK);
  // The same row is added twice on purpose. MODRECIP_ADD appends without merging duplicates, so
  // two recipients are expected below.
  ASSERT_EQ(message->ModifyRecipients(MODRECIP_ADD, &list), S_OK);
  const auto recipients = admin::Recipients(id);
  ASSERT_EQ(recipients.size(), 2u);
  EXPECT_EQ(recipients[1][2], admin::Prop::Unicode(PR_EMAIL_ADDRESS_W, u"a@example.com"));
  ADRLIST empty{0, {}};
  // An empty list is a valid request with nothing to do, while a null list is a parameter error.
  EXPECT_EQ(message->ModifyRecipients(MODRECIP_ADD, &empty), S_OK);
  EXPECT_EQ(message->ModifyRecipients(MODRECIP_ADD, nullptr), MAPI_E_INVALID_PARAMETER);

  std::vector<std::pair<admin::DeviceId, ObjectId>> submitted;
  admin::SetSubmitHandler(
      [&submitted](admin::DeviceId d, ObjectId m) { submitted.emplace_back(d, m); });
  EXPECT_FALSE(admin::IsSubmitted(id));
  ASSERT_EQ(message->SubmitMessage(0), S_OK);
  // Submitting again succeeds but does not reach the handler a second time, so submitted keeps one
  // entry.
  ASSERT_EQ(message->SubmitMessage(0), S_OK);
  EXPECT_TRUE(admin::IsSubmitted(id));
  ASSERT_EQ(submitted.size(), 1u);  // handed over once
  EXPECT_EQ(submitted[0], std::make_pair(device_, id));
}

TEST_F(ObjectsTest, AttachmentsAreCreatedNumberedAndOpened) {
  const ObjectId message = AddMail(Outbox(), u"m");
  Ref<IMessage> opened(OpenMessage(message));
  // Starts at 99 so that the first attachment's number, 0, has to be written by the call.
  ULONG number = 99;
  Ref<IAttach> attachment;
  ASSERT_EQ(opened->CreateAttach(nullptr, 0, &number, attachment.out()), S_OK);
  EXPECT_EQ(number, 0u);
  SPropValue values[] = {UnicodeValue(PR_ATTACH_FILENAME_W, u"message.dat"),
                         LongValue(PR_ATTACH_METHOD, ATTACH_BY_VALUE)};
  ASSERT_EQ(attachment->SetProps(2, values, nullptr), S_OK);
  Ref<IAttach> second;
  ASSERT_EQ(opened->CreateAttach(nullptr, 0, &number, second.out()), S_OK);
  EXPECT_EQ(number, 1u);
  const auto attachments = admin::Attachments(message);
  ASSERT_EQ(attachments.size(), 2u);
  EXPECT_EQ(admin::GetUnicode(attachments[0], PR_ATTACH_FILENAME_W), u"message.dat");
  Ref<IAttach> reopened;
  EXPECT_EQ(opened->OpenAttach(0, nullptr, MAPI_MODIFY, reopened.out()), S_OK);
  // Attachments 0 and 1 exist, so 2 is the first number past the end. reopened held attachment 0
  // until now; finding it empty afterwards shows that a failed open leaves no earlier object
  // behind.
  EXPECT_EQ(opened->OpenAttach(2, nullptr, MAPI_MODIFY, reopened.out()), MAPI_E_NOT_FOUND);
  EXPECT_FALSE(reopened);
}

TEST_F(ObjectsTest, MoveChangesTheParentAnOpenMessageReports) {
  const ObjectId message = AddMail(Inbox(), u"m");
  // Opened before the move, so the parent read further down shows that an existing object follows
  // the message and keeps no old parent.
  Ref<IMessage> opened(OpenMessage(message));
  Ref<IMAPIFolder> inbox(OpenFolder(Inbox()));
  Ref<IMAPIFolder> wastebasket(OpenFolder(Wastebasket()));
  std::vector<BYTE> id = admin::EntryIdOf(message);
  SBinary binary;
  ENTRYLIST list = ListOf(id, binary);
  ASSERT_EQ(inbox->CopyMessages(&list, nullptr, wastebasket.get(), 0, nullptr, MESSAGE_MOVE), S_OK);
  EXPECT_EQ(admin::ParentOf(message), Wastebasket());
  const SPropValue parent = ReadOne(opened.get(), PR_PARENT_ENTRYID);
  EXPECT_EQ(std::vector<BYTE>(parent.Value.bin.lpb, parent.Value.bin.lpb + 20),
            admin::EntryIdOf(Wastebasket()));
  // The message keeps its entry id; the inbox no longer holds it.
  EXPECT_EQ(admin::FromEntryId(id), message);
  // The message still exists, but in the wastebasket. A source folder answers only for messages it
  // holds, so the same list now fails.
  EXPECT_EQ(inbox->CopyMessages(&list, nullptr, wastebasket.get(), 0, nullptr, MESSAGE_MOVE),
            MAPI_E_NOT_FOUND);
  // The list would give MAPI_E_NOT_FOUND by now, so the null destination must be noticed before
  // the messages are looked up.
  EXPECT_EQ(inbox->CopyMessages(&list, nullptr, nullptr, 0, nullptr, MESSAGE_MOVE),
            MAPI_E_INVALID_PARAMETER);
}

TEST_F(ObjectsTest, CopyMakesANewMessageWithItsAttachments) {
  admin::MessageSpec spec;
  spec.props.push_back(admin::Prop::Unicode(PR_SUBJECT_W, u"copied"));
  spec.attachments.push_back(Attachment(u"message.dat", Bytes("abc")));
  const ObjectId message = admin::AddMessage(Inbox(), spec);
  Ref<IMAPIFolder> inbox(OpenFolder(Inbox()));
  Ref<IMAPIFolder> sent(OpenFolder(Special(admin::Special::kSentItems)));
  std::vector<BYTE> id = admin::EntryIdOf(message);
  SBinary binary;
  ENTRYLIST list = ListOf(id, binary);
  // Without MESSAGE_MOVE the call copies: the original stays in the inbox and the copy gets an id
  // of its own.
  ASSERT_EQ(inbox->CopyMessages(&list, nullptr, sent.get(), 0, nullptr, 0), S_OK);
  const auto copies = admin::Contents(Special(admin::Special::kSentItems));
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_NE(copies[0], message);
  EXPECT_EQ(admin::ParentOf(message), Inbox());
  EXPECT_EQ(admin::GetUnicode(copies[0], PR_SUBJECT_W), u"copied");
  ASSERT_EQ(admin::Attachments(copies[0]).size(), 1u);
  // Reads the data through the copy's own attachment, which shows that the bytes came along and
  // not only the attachment entry.
  EXPECT_EQ(admin::GetStreamBytes(admin::Attachments(copies[0])[0], PR_ATTACH_DATA_BIN),
            Bytes("abc"));
}

TEST_F(ObjectsTest, DeletedMessageAnswersNotFoundEverywhere) {
  admin::MessageSpec spec;
  spec.props.push_back(admin::Prop::String8(PR_BODY_A, "body"));
  spec.attachments.push_back(Attachment(u"a", Bytes("x")));
  const ObjectId message = admin::AddMessage(Inbox(), spec);
  // The message, an attachment, a body stream and an attachment table are all opened before the
  // deletion. None of them keeps the message alive, and each has to answer MAPI_E_NOT_FOUND
  // afterwards.
  Ref<IMessage> opened(OpenMessage(message));
  Ref<IAttach> attachment;
  ASSERT_EQ(opened->OpenAttach(0, nullptr, 0, attachment.out()), S_OK);
  Ref<IStream> body;
  ASSERT_EQ(opened->OpenProperty(PR_BODY_A, &IID_IStream, 0, 0, body.out()), S_OK);
  Ref<IMAPITable> attachments;
  ASSERT_EQ(opened->GetAttachmentTable(0, attachments.out()), S_OK);

  Ref<IMAPIFolder> inbox(OpenFolder(Inbox()));
  std::vector<BYTE> id = admin::EntryIdOf(message);
  SBinary binary;
  ENTRYLIST list = ListOf(id, binary);
  ASSERT_EQ(inbox->DeleteMessages(&list, 0, nullptr, 0), S_OK);
  EXPECT_FALSE(admin::Exists(message));
  EXPECT_EQ(inbox->DeleteMessages(&list, 0, nullptr, 0), MAPI_E_NOT_FOUND);

  HRESULT hr = S_OK;
  ReadOne(opened.get(), PR_SUBJECT_W, &hr);
  EXPECT_EQ(hr, MAPI_E_NOT_FOUND);
  ReadOne(attachment.get(), PR_ATTACH_NUM, &hr);
  EXPECT_EQ(hr, MAPI_E_NOT_FOUND);
  SPropValue subject = UnicodeValue(PR_SUBJECT_W, u"late");
  // A write through an old reference must fail as well, and must not bring the message back.
  EXPECT_EQ(opened->SetProps(1, &subject, nullptr), MAPI_E_NOT_FOUND);
  EXPECT_EQ(opened->SubmitMessage(0), MAPI_E_NOT_FOUND);
  char buffer[8];
  // Starts at 9 so that the failed Read has to set the count to 0; a caller that looks only at the
  // count then sees no bytes.
  ULONG read = 9;
  EXPECT_EQ(body->Read(buffer, sizeof buffer, &read), MAPI_E_NOT_FOUND);
  EXPECT_EQ(read, 0u);
  Rows rows;
  EXPECT_EQ(attachments->QueryRows(1, 0, rows.out()), MAPI_E_NOT_FOUND);
  EXPECT_EQ(rows.get(), nullptr);
  ULONG type = 0;
  Ref<IUnknown> object;
  EXPECT_EQ(session_->OpenEntry(20, id.data(), nullptr, 0, &type, object.out()), MAPI_E_NOT_FOUND);
}

TEST_F(ObjectsTest, OpenEntryOfAMessageDeletedAsTheCallBeginsAnswersNotFound) {
  const ObjectId message = AddMail(Inbox(), u"m");
  std::vector<BYTE> id = admin::EntryIdOf(message);
  // The deletion runs from within OpenEntry, so the message still exists when the client makes the
  // call. The lambda takes the id by value and needs nothing from the test's stack.
  admin::RunBeforeCall(admin::Op::kOpenEntry, message, 1,
                       [message] { admin::DeleteObject(message); });
  Ref<IMAPIFolder> inbox(OpenFolder(Inbox()));
  ULONG type = 9;
  Ref<IUnknown> object;
  EXPECT_EQ(
      inbox->OpenEntry(static_cast<ULONG>(id.size()), id.data(), nullptr, 0, &type, object.out()),
      MAPI_E_NOT_FOUND);
  // Both out values are cleared on this path too: the pointer is null and type goes from 9 to 0.
  EXPECT_EQ(object.get(), nullptr);
  EXPECT_EQ(type, 0u);
}

// Deleted messages are freed after the store's lock is let go; a reader on another thread that
// still holds them open sees each one whole or gone, never half freed (the sanitizer builds
// watch this).
TEST_F(ObjectsTest, MessagesDeletedOnOneThreadWhileAnotherReadsThemAreWholeOrGone) {
  constexpr int kMessages = 200;
  std::vector<ObjectId> mail;
  // Raw pointers, each owning one reference that the loop at the end of the test releases. They
  // are held throughout, so every deletion happens while the message is open.
  std::vector<IMessage*> opened;
  for (int i = 0; i < kMessages; ++i) {
    admin::MessageSpec spec;
    spec.props.push_back(admin::Prop::String8(PR_BODY_A, "body " + std::to_string(i)));
    spec.attachments.push_back(Attachment(u"a", Bytes("attached")));
    mail.push_back(admin::AddMessage(Inbox(), spec));
    opened.push_back(OpenMessage(mail.back()));
  }
  struct Deleter {
    IMAPIFolder* inbox;
    const std::vector<ObjectId>* mail;
    // A plain int is enough: the deleting thread alone changes it, and the test reads it only
    // after waiting for that thread to end.
    int deleted = 0;
    // Static because CreateThread takes a plain function pointer; the state comes in through
    // parameter.
    static DWORD Main(void* parameter) {
      auto* self = static_cast<Deleter*>(parameter);
      for (ObjectId message : *self->mail) {
        std::vector<BYTE> id = admin::EntryIdOf(message);
        // Built by hand because ListOf is a member of the fixture and there is no fixture object
        // here.
        SBinary binary{static_cast<ULONG>(id.size()), id.data()};
        ENTRYLIST list{1, &binary};
        if (self->inbox->DeleteMessages(&list, 0, nullptr, 0) == S_OK) ++self->deleted;
      }
      return 0;
    }
  };
  Ref<IMAPIFolder> inbox(OpenFolder(Inbox()));
  Deleter deleter{inbox.get(), &mail};
  DWORD threadId = 0;
  HANDLE thread = CreateThread(nullptr, 0, &Deleter::Main, &deleter, 0, &threadId);
  ASSERT_NE(thread, nullptr);
  // Goes through the messages in the order the other thread deletes them, so that both are likely
  // to meet at the same one.
  for (int i = 0; i < kMessages; ++i) {
    HRESULT hr = S_OK;
    const SPropValue body = ReadOne(opened[i], PR_BODY_A, &hr);
    if (hr == S_OK) {
      // A read that succeeds must return the full text, such as "body 7" for message 7. A
      // shortened or foreign text is a failure even though the call answered S_OK.
      EXPECT_EQ(std::string(body.Value.lpszA), "body " + std::to_string(i));
    } else {
      EXPECT_EQ(hr, MAPI_E_NOT_FOUND);
    }
    Ref<IAttach> attachment;
    // The deletion may fall between the body read and this call, so the two answers need not
    // agree; each is checked by itself.
    const HRESULT opening = opened[i]->OpenAttach(0, nullptr, 0, attachment.out());
    EXPECT_TRUE(opening == S_OK || opening == MAPI_E_NOT_FOUND) << opening;
  }
  // The wait has to come before deleter.deleted is read, and before inbox, mail and deleter go out
  // of scope, since the thread uses all three.
  EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
  CloseHandle(thread);
  // Every deletion succeeded although opened still held a reference to each message.
  EXPECT_EQ(deleter.deleted, kMessages);
  EXPECT_TRUE(admin::Contents(Inbox()).empty());
  for (IMessage* message : opened) message->Release();
}

// Readers on several threads (OpenEntry, GetProps, a contents table) hold the model's lock
// side by side while one thread rewrites the message and another delivers new mail: every
// read sees one whole write (the two properties of a SetProps together, never going back),
// and once the message is deleted every reader hears that it is gone.
TEST_F(ObjectsTest, ReadersOnSeveralThreadsSeeEachWriteWholeUntilTheMessageIsDeleted) {
  const ObjectId message = AddMail(Inbox(), u"0");
  // Gives the status the same value as the subject "0" before any reader starts; without it the
  // first reads would lack a matching pair.
  ASSERT_TRUE(admin::SetProps(message, {admin::Prop::Long(PR_MSG_STATUS, 0)}));
  std::vector<BYTE> id = admin::EntryIdOf(message);
  constexpr int kReaders = 3;
  constexpr LONG kWrites = 300;
  // Holds borrowed pointers set before the threads start and left unchanged while they run.
  // started is the one field that changes, which is why it alone is atomic.
  struct Shared {
    IMAPISession* session;
    IMAPIFolder* inbox;
    std::vector<BYTE>* id;
    ObjectId folder;
    std::atomic<int> started{0};
  };
  // Opens the message by entry id, reads subject and status in one GetProps, then reads the
  // contents table, over and over until OpenEntry says the message is gone. Each thread has its
  // own Reader, so the tallies need no lock and are read once the threads have ended.
  struct Reader {
    Shared* shared;
    long reads = 0;
    long torn = 0;
    long backwards = 0;
    bool heardGone = false;
    static DWORD Main(void* parameter) {
      auto* self = static_cast<Reader*>(parameter);
      Shared& shared = *self->shared;
      // Below the first status, 0, so the first read never counts as going backwards.
      LONG last = -1;
      for (bool first = true;; first = false) {
        IUnknown* object = nullptr;
        ULONG type = 0;
        const HRESULT opened = shared.session->OpenEntry(
            static_cast<ULONG>(shared.id->size()), shared.id->data(), nullptr, 0, &type, &object);
        // Counted before the result is looked at, so a reader whose first open fails still lets
        // the waiting writers go on instead of spinning forever.
        if (first) ++shared.started;
        if (opened == MAPI_E_NOT_FOUND) {
          self->heardGone = true;
          return 0;
        }
        if (opened != S_OK) return 1;
        auto* read = static_cast<IMessage*>(object);
        SizedPropTagArray<2> tags = {2, {PR_SUBJECT_W, PR_MSG_STATUS}};
        ULONG count = 0;
        SPropValue* values = nullptr;
        const HRESULT hr = read->GetProps(tags.get(), MAPI_UNICODE, &count, &values);
        // The message can go before the values are used, because they sit in a buffer of their own
        // that MAPIFreeBuffer frees.
        read->Release();
        if (hr == S_OK && count == 2) {
          ++self->reads;
          const LONG status = values[1].Value.l;
          // The subject must be the status written in decimal. Subject "7" beside status 6 would
          // mean half of one write and half of another.
          if (std::u16string(values[0].Value.lpszW) != Text(status)) ++self->torn;
          // An equal status is fine, since a reader may come round twice between writes. Reading
          // 11 after 12 is not.
          if (status < last) ++self->backwards;
          // MAPI_E_NOT_FOUND from GetProps is no error, as the message may be deleted just after
          // it was opened; the loop goes on and the next OpenEntry ends it. Any other result,
          // including S_OK with a count other than 2, ends the thread with code 1.
          last = status;
        } else if (hr != MAPI_E_NOT_FOUND) {
          MAPIFreeBuffer(values);
          return 1;
        }
        MAPIFreeBuffer(values);
        // A table read beside, from its own cursor.
        IMAPITable* table = nullptr;
        // Row counts and rows are not checked, because mail comes and goes meanwhile. These calls
        // are here to read the folder while others change it.
        if (shared.inbox->GetContentsTable(0, &table) == S_OK) {
          ULONG rows = 0;
          table->GetRowCount(0, &rows);
          SRowSet* set = nullptr;
          if (table->QueryRows(4, 0, &set) == S_OK) FreeProws(set);
          table->Release();
        }
      }
    }
    // Used by the writer to make the subject and by the reader to check it, so both sides agree on
    // the form. The digits are ASCII, so widening each char is exact.
    static std::u16string Text(LONG n) {
      std::u16string text;
      for (char c : std::to_string(n)) text += static_cast<char16_t>(c);
      return text;
    }
  };
  // One type in two roles: with deleting set it rewrites the message and finally deletes it;
  // otherwise it delivers mail and leaves message unused, which is why that may be null.
  struct Writer {
    Shared* shared;
    IMessage* message;
    bool deleting = false;
    HRESULT result = S_OK;
    static DWORD Main(void* parameter) {
      // Both roles wait until all the readers have made their first open, so the changes overlap
      // with reading and do not finish before it begins.
      auto* self = static_cast<Writer*>(parameter);
      while (self->shared->started.load() < kReaders) std::this_thread::yield();
      if (!self->deleting) {
        // New mail arriving meanwhile, and taken away again.
        for (int i = 0; i < 100; ++i) {
          // Each delivered message is deleted again in the same pass, which is what lets the test
          // expect an empty inbox at the end.
          const ObjectId added = admin::AddMessage(self->shared->folder, admin::MessageSpec{});
          std::vector<BYTE> addedId = admin::EntryIdOf(added);
          SBinary binary{static_cast<ULONG>(addedId.size()), addedId.data()};
          ENTRYLIST list{1, &binary};
          if (FAILED(self->shared->inbox->DeleteMessages(&list, 0, nullptr, 0))) return 1;
        }
        return 0;
      }
      // Writes 1 to 300 in rising order, which the readers' backwards check depends on, and stops
      // at the first failure.
      for (LONG n = 1; n <= kWrites && SUCCEEDED(self->result); ++n) {
        const std::u16string text = Reader::Text(n);
        SPropValue values[2] = {UnicodeValue(PR_SUBJECT_W, text.c_str()),
                                LongValue(PR_MSG_STATUS, n)};
        // Both properties go in one call. With two calls a reader could rightly see subject "5"
        // beside status 4, and the torn count would mean nothing.
        self->result = self->message->SetProps(2, values, nullptr);
      }
      SBinary binary{static_cast<ULONG>(self->shared->id->size()), self->shared->id->data()};
      ENTRYLIST list{1, &binary};
      // Deleted whatever the writes answered, so that the readers come to an end.
      const HRESULT deleted = self->shared->inbox->DeleteMessages(&list, 0, nullptr, 0);
      // Keeps the first error: a failed write is not covered up by a deletion that worked.
      if (SUCCEEDED(self->result)) self->result = deleted;
      return 0;
    }
  };
  Ref<IMAPIFolder> inbox(OpenFolder(Inbox()));
  Ref<IMessage> opened(OpenMessage(message));
  Shared shared{session_, inbox.get(), &id, Inbox()};
  // The threads hold pointers to these elements, so the vector gets its full size here and must
  // not grow afterwards.
  std::vector<Reader> readers(kReaders, Reader{&shared});
  Writer writer{&shared, opened.get(), true};
  Writer deliverer{&shared, nullptr, false};
  std::vector<HANDLE> threads;
  DWORD threadId = 0;
  for (Reader& reader : readers) {
    threads.push_back(CreateThread(nullptr, 0, &Reader::Main, &reader, 0, &threadId));
  }
  threads.push_back(CreateThread(nullptr, 0, &Writer::Main, &writer, 0, &threadId));
  threads.push_back(CreateThread(nullptr, 0, &Writer::Main, &deliverer, 0, &threadId));
  // Waiting starts only after all five threads are created. The readers end once the writer
  // deletes the message, and the writer starts once all three readers have opened it, so waiting
  // any earlier could hang.
  for (HANDLE thread : threads) {
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(thread, &code);
    // Exit code 1 marks an unexpected answer in a reader or in the delivering thread. The
    // rewriting thread returns 0 even on failure and reports through writer.result instead.
    EXPECT_EQ(code, 0u);
    CloseHandle(thread);
  }
  EXPECT_EQ(writer.result, S_OK);
  for (const Reader& reader : readers) {
    EXPECT_EQ(reader.torn, 0);
    EXPECT_EQ(reader.backwards, 0);
    EXPECT_TRUE(reader.heardGone);
  }
  EXPECT_FALSE(admin::Exists(message));
  EXPECT_TRUE(admin::Contents(Inbox()).empty());
}

// Deleted messages wait, whole nodes out of the model, for the next delivery to free them, and
// only up to a bound: past it the deleting call frees them itself.
TEST_F(ObjectsTest, DeletedMessagesWaitForTheNextDeliveryToBeFreedUpToABound) {
  Ref<IMAPIFolder> inbox(OpenFolder(Inbox()));
  // Returns the HRESULT so that the ASSERT_EQ stays in the test body, where it can end the test.
  auto remove = [&](ObjectId message) {
    std::vector<BYTE> id = admin::EntryIdOf(message);
    SBinary binary;
    ENTRYLIST list = ListOf(id, binary);
    return inbox->DeleteMessages(&list, 0, nullptr, 0);
  };
  admin::MessageSpec withAttachment;
  withAttachment.attachments.push_back(Attachment(u"a", Bytes("data")));
  const ObjectId first = admin::AddMessage(Inbox(), withAttachment);
  const ObjectId second = AddMail(Inbox(), u"m");
  EXPECT_EQ(admin::NodesAwaitingFree(), 0u);
  ASSERT_EQ(remove(first), S_OK);
  EXPECT_EQ(admin::NodesAwaitingFree(), 2u);  // the message and its attachment
  ASSERT_EQ(remove(second), S_OK);
  // Two nodes from the first message and its attachment plus one from the second, which has no
  // attachment.
  EXPECT_EQ(admin::NodesAwaitingFree(), 3u);
  EXPECT_FALSE(admin::Exists(first));
  // The delivery frees all three waiting nodes, and the new message is the only one left in the
  // inbox.
  const ObjectId third = AddMail(Inbox(), u"n");
  EXPECT_EQ(admin::NodesAwaitingFree(), 0u);
  EXPECT_EQ(admin::Contents(Inbox()), std::vector<ObjectId>{third});

  // Has to match the bound the model uses; if that changes, this changes with it.
  constexpr std::size_t kBound = 1024;
  std::vector<ObjectId> many;
  // All the mail is added before any is removed, because every delivery would free the waiting
  // nodes and the count would never reach the bound.
  for (std::size_t i = 0; i < kBound + 5; ++i) many.push_back(AddMail(Inbox(), u"x"));
  for (ObjectId message : many) ASSERT_EQ(remove(message), S_OK);
  // 1029 messages of one node each are deleted: the first 1024 wait, and the last five are freed
  // by their own deleting calls.
  EXPECT_EQ(admin::NodesAwaitingFree(), kBound);
  EXPECT_EQ(admin::Contents(Inbox()), std::vector<ObjectId>{third});
  AddMail(Inbox(), u"o");
  EXPECT_EQ(admin::NodesAwaitingFree(), 0u);
}

TEST_F(ObjectsTest, FolderCallsOnMessagesAndMessageCallsOnFoldersAreRefused) {
  const ObjectId message = AddMail(Inbox(), u"m");
  Ref<IMessage> opened(OpenMessage(message));
  Ref<IMAPIFolder> inbox(OpenFolder(Inbox()));
  // Ask the folder for message calls through the object's message face.
  std::vector<BYTE> id = admin::EntryIdOf(Inbox());
  // Makes OpenEntry report the inbox as a message while the object behind it stays a folder. The
  // inbox reference above was opened before this took effect.
  const admin::FaultId asMessage = admin::OpenAsType(Inbox(), MAPI_MESSAGE);
  ULONG type = 0;
  Ref<IUnknown> object;
  ASSERT_EQ(session_->OpenEntry(20, id.data(), nullptr, 0, &type, object.out()), S_OK);
  EXPECT_EQ(type, MAPI_MESSAGE);
  // The cast follows the reported type, as a client would do, so the calls below reach message
  // methods on a folder.
  auto* folderAsMessage = static_cast<IMessage*>(object.get());
  EXPECT_EQ(folderAsMessage->SubmitMessage(0), MAPI_E_NO_SUPPORT);
  Ref<IMAPITable> table;
  EXPECT_EQ(folderAsMessage->GetAttachmentTable(0, table.out()), MAPI_E_NO_SUPPORT);
  // Reading a property works whatever the object was opened as; only the calls that need a real
  // message are refused.
  EXPECT_EQ(std::u16string(ReadOne(folderAsMessage, PR_DISPLAY_NAME_W).Value.lpszW), u"Inbox");
  admin::RemoveFault(asMessage);
  EXPECT_EQ(admin::FaultHits(asMessage), 0u);  // removed faults count nothing

  const admin::FaultId asFolder = admin::OpenAsType(message, MAPI_FOLDER);
  std::vector<BYTE> messageId = admin::EntryIdOf(message);
  ASSERT_EQ(session_->OpenEntry(20, messageId.data(), nullptr, 0, &type, object.out()), S_OK);
  EXPECT_EQ(type, MAPI_FOLDER);
  // The message was opened once before the fault was set, and that does not count; the single hit
  // is the OpenEntry just made.
  EXPECT_EQ(admin::FaultHits(asFolder), 1u);
  auto* messageAsFolder = static_cast<IMAPIFolder*>(object.get());
  EXPECT_EQ(messageAsFolder->GetContentsTable(0, table.out()), MAPI_E_NO_SUPPORT);
  Ref<IMessage> created;
  EXPECT_EQ(messageAsFolder->CreateMessage(nullptr, 0, created.out()), MAPI_E_NO_SUPPORT);
  // Only the original message is there, so the refused CreateMessage added nothing.
  EXPECT_TRUE(admin::Contents(Inbox()).size() == 1);
}

TEST_F(ObjectsTest, DeviceSideFolderTreeAndLookups) {
  const ObjectId ipm = Special(admin::Special::kIpmSubtree);
  const ObjectId service = admin::CreateFolder(ipm, u"Service E-Mail");
  // The lookup ignores case: the folder was created as "Service E-Mail".
  EXPECT_EQ(admin::FindFolder(ipm, u"service e-mail"), service);
  EXPECT_EQ(admin::FindFolder(ipm, u"nothing"), admin::kNoObject);
  EXPECT_EQ(admin::ParentOf(service), ipm);
  EXPECT_EQ(admin::KindOf(service), admin::ObjectKind::kFolder);
  EXPECT_EQ(admin::DeviceOf(service), device_);
  const auto folders = admin::Subfolders(ipm);
  // Four folders were there already and the new one comes last.
  ASSERT_EQ(folders.size(), 5u);
  EXPECT_EQ(folders.back(), service);
  EXPECT_EQ(admin::CreateFolder(admin::kNoObject, u"x"), admin::kNoObject);

  const ObjectId message = AddMail(Inbox(), u"m");
  // A successful move returns the id the message already had, while a destination that is not a
  // folder gives kNoObject.
  EXPECT_EQ(admin::MoveMessage(message, service), message);
  EXPECT_EQ(admin::Contents(service), std::vector<ObjectId>{message});
  EXPECT_EQ(admin::MoveMessage(message, message), admin::kNoObject);
  EXPECT_TRUE(admin::SetProps(message, {admin::Prop::Long(PR_MSG_STATUS, 0)}));
  EXPECT_TRUE(admin::DeleteProp(message, PR_MSG_STATUS));
  // The result tells whether the property was there, so deleting it a second time gives false.
  EXPECT_FALSE(admin::DeleteProp(message, PR_MSG_STATUS));
  // Deleting a folder takes its contents.
  EXPECT_TRUE(admin::DeleteObject(service));
  // The message was moved into this folder earlier, so it goes with it.
  EXPECT_FALSE(admin::Exists(message));
  // The store itself cannot be deleted this way.
  EXPECT_FALSE(admin::DeleteObject(admin::StoreOf(device_)));
}

}  // namespace
}  // namespace mapi_test
