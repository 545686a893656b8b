// The device's synchronisation: how answers are stored in each form, which folder they go
// to, partial messages completed on request, the synchronising flag, the window and the
// state service.
#include <gtest/gtest.h>

#include "platform/ce/loader.h"
#include "platform/ce/messages.h"
#include "platform/ce/registry.h"
#include "platform/ce/runtime.h"
#include "platform/device/far_end.h"
#include "platform/device/incoming_mail.h"
#include "platform/device/state_service.h"
#include "platform/device/sync_service.h"
#include "platform/device/text_encoding.h"
#include "platform/mapi/msg_status.h"
#include "platform/mapi/tags.h"
#include "tests/device/device_fixture.h"

namespace device_test {
namespace {

using device::BodyForm;

// Holds characters that the forms treat differently: é needs two bytes in UTF-8, the equals sign
// is escaped in quoted-printable, and <, & and > are escaped in HTML. The run of 100 x is longer
// than one quoted-printable line.
const std::u16string kPayload = u"#043f945bde8c4c49a0cbe15d35abf0a4#p\u00e9 = <&> " +
                                std::u16string(100, u'x') + u"#160d219e19fc456d87b41d34e93ddd35#";

// The far end answers in the form the subject names: "SM:<form>;CN=t;".
device::DeviceOptions FormOptions() {
  device::DeviceOptions options;
  options.chooseAnswerForm = [](const std::u16string& subject) {
    // The first form whose name occurs in the subject wins; a subject that names none gets the
    // 8-bit form.
    for (BodyForm form : {BodyForm::kUtf16, BodyForm::k8Bit, BodyForm::kHtml, BodyForm::kRawMime}) {
      if (subject.find(device::Utf8ToUtf16(device::BodyFormName(form))) != std::u16string::npos) {
        return form;
      }
    }
    return BodyForm::k8Bit;
  };
  return options;
}

// Takes the name from BodyFormName, as the chooser in FormOptions does, so both sides agree on the
// spelling.
std::u16string Subject(BodyForm form) {
  return u"SM:" + device::Utf8ToUtf16(device::BodyFormName(form)) + u";CN=t;";
}

// Returns no value when the key or the value is missing or is not a DWORD, so a test can tell "not
// there" from a stored 0. The key is opened anew on each call, which lets WaitFor poll it.
std::optional<DWORD> SynchronizingValue() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSyncStateKey, 0, KEY_READ, &key) != 0) {
    return std::nullopt;
  }
  DWORD value = 0;
  DWORD type = 0;
  // In: the room in the buffer, in bytes. The query overwrites it with the size it found.
  DWORD size = sizeof(value);
  const LONG read = RegQueryValueExW(key, kSyncStateValue, nullptr, &type,
                                     reinterpret_cast<BYTE*>(&value), &size);
  // Closed before the result is examined, so both ways out below leave no open key.
  RegCloseKey(key);
  if (read != 0 || type != REG_DWORD) return std::nullopt;
  return value;
}

class FormTest : public DeviceTest {
 protected:
  device::DeviceOptions Options() const override { return FormOptions(); }
};

// Sends one mail per form and follows the answer into the Inbox. The status bits say which kind of
// body the message has, and the body must lie in the matching property.
TEST_F(FormTest, EachFormIsStoredWithItsStatusBit) {
  for (BodyForm form : {BodyForm::kUtf16, BodyForm::k8Bit, BodyForm::kHtml, BodyForm::kRawMime}) {
    SCOPED_TRACE(device::BodyFormName(form));
    Outgoing mail;
    mail.subject = Subject(form);
    mail.body = kPayload;
    ASSERT_EQ(Submit(mail), S_OK);
    const std::vector<ObjectId> inbox = WaitForContents(Inbox(), 1);
    ASSERT_EQ(inbox.size(), 1u);
    const ObjectId answer = inbox[0];
    // The mask keeps three bits, so other status bits do not disturb the comparison. The cast to
    // ULONG matters because the top one is the sign bit of a LONG.
    const ULONG bodyBits = static_cast<ULONG>(StatusOf(answer)) & 0x98000000u;
    switch (form) {
      case BodyForm::kUtf16:
        EXPECT_EQ(bodyBits, kMsgStatusPlainBody);
        EXPECT_EQ(admin::GetUnicode(answer, PR_BODY_W), kPayload);
        // Just one of the two plain body properties is present: Unicode here, 8-bit in the next
        // case.
        EXPECT_FALSE(admin::GetProp(answer, PR_BODY_A));
        break;
      case BodyForm::k8Bit:
        EXPECT_EQ(bodyBits, kMsgStatusPlainBody);
        EXPECT_EQ(StreamText(answer, PR_BODY_A), Utf8(kPayload));
        EXPECT_FALSE(admin::GetProp(answer, PR_BODY_W));
        break;
      case BodyForm::kHtml: {
        EXPECT_EQ(bodyBits, kMsgStatusHtmlBody);
        // The HTML may be stored as 8-bit text or as Unicode. Either is accepted and brought to
        // UTF-8, so the checks below need only one version.
        std::optional<std::string> html = StreamText(answer, PR_BODY_HTML_A);
        if (!html) {
          const std::optional<std::u16string> wide = admin::GetUnicode(answer, PR_BODY_HTML_W);
          if (wide) html = Utf8(*wide);
        }
        ASSERT_TRUE(html);
        // Markup characters are escaped, while é and the equals sign stay as they are.
        EXPECT_NE(html->find("p\xC3\xA9 = &lt;&amp;&gt; "), std::string::npos) << *html;
        EXPECT_NE(html->find("<pre>#043f945bde8c4c49a0cbe15d35abf0a4#"), std::string::npos);
        break;
      }
      case BodyForm::kRawMime: {
        // This form sets two bits, because the message carries the raw text and also the plain
        // body decoded from it.
        EXPECT_EQ(bodyBits, kMsgStatusRawMime | kMsgStatusPlainBody);
        const std::optional<std::string> raw = StreamText(answer, PR_CE_MIME_TEXT);
        ASSERT_TRUE(raw);
        const std::size_t header = raw->find("Content-Transfer-Encoding: quoted-printable");
        ASSERT_NE(header, std::string::npos);
        EXPECT_GT(raw->find(device::kPayloadStartMarker), header);
        EXPECT_NE(raw->find(device::kPayloadEndMarker), std::string::npos);
        // Quoted-printable writes é as =C3=A9 and the equals sign as =3D but leaves <&> alone, the
        // reverse of what the HTML form does.
        EXPECT_NE(raw->find("p=C3=A9 =3D <&>"), std::string::npos);
        EXPECT_EQ(admin::GetUnicode(answer, PR_BODY_W), kPayload);
        break;
      }
    }
    // The next round waits for one message and takes the first, so this answer has to be gone by
    // then.
    admin::DeleteObject(answer);
  }
}

TEST_F(DeviceTest, TransportMessagesGoWhereTheServiceFolderFlagSays) {
  const ObjectId service = ServiceFolder();
  ASSERT_NE(service, admin::kNoObject);
  EXPECT_EQ(admin::ParentOf(service), Special(admin::Special::kIpmSubtree));
  // The store assigns the identifier of a named property, so the tag has to be looked up by name.
  const ULONG flags = NamedTag(u"WavePost:FolderSyncFlags", PT_LONG);
  // The lowest bit of the flags decides: 6 is binary 110 and leaves transport mail in the Inbox, 7
  // is 111 and moves it to the service folder. The last row sets that bit too, but its subject
  // does not start with "SM:", so the mail stays in the Inbox.
  struct Case {
    LONG flags;
    std::u16string subject;
    bool toService;
  } cases[] = {
      {0, u"SM:1;CN=k;", false},
      {6, u"SM:2;CN=k;", false},
      {7, u"SM:3;CN=k;", true},
      {1, u"not transport", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Utf8(c.subject));
    admin::SetProps(service, {admin::Prop::Long(flags, c.flags)});
    Outgoing mail;
    mail.to = u"device@localhost";
    mail.subject = c.subject;
    mail.body = u"b";
    // Earlier rows leave their messages behind, so each row compares against counts taken just
    // before it sends.
    const std::size_t inInbox = admin::Contents(Inbox()).size();
    const std::size_t inService = admin::Contents(service).size();
    ASSERT_EQ(Submit(mail), S_OK);
    // Waits for the sum of both folders to grow. Mail in the wrong folder thus ends the wait at
    // once and fails the check below, not the timeout.
    ASSERT_TRUE(WaitFor([&] {
      return admin::Contents(Inbox()).size() + admin::Contents(service).size() >
             inInbox + inService;
    }));
    EXPECT_EQ(admin::Contents(service).size(), inService + (c.toService ? 1 : 0));
  }
}

// A share of 1.0 makes each answer arrive partially, and the single answer form fixes the property
// in which its body will appear, PR_BODY_W.
class PartialTest : public DeviceTest {
 protected:
  device::DeviceOptions Options() const override {
    device::DeviceOptions options;
    options.partialShare = 1.0;
    options.answerForms = {BodyForm::kUtf16};
    return options;
  }

  // Sends one mail and returns the answer, or kNoObject if none came in time; callers must check
  // for that. A failed send is reported with EXPECT because ASSERT cannot be used in a function
  // that returns a value.
  ObjectId Answer(bool withAttachment) {
    Outgoing mail;
    mail.subject = u"SM:p;CN=t;";
    mail.body = kPayload;
    if (withAttachment) mail.attachments = {{u"message.dat", "attached"}};
    EXPECT_EQ(Submit(mail), S_OK);
    const std::vector<ObjectId> inbox = WaitForContents(Inbox(), 1);
    return inbox.empty() ? admin::kNoObject : inbox.back();
  }
};

// Follows one answer from envelope to full message: the subject is there from the start, the body
// only after RequestDownload.
TEST_F(PartialTest, EnvelopeFirstTheRestWhenAsked) {
  const ObjectId answer = Answer(false);
  ASSERT_NE(answer, admin::kNoObject);
  EXPECT_EQ(StatusOf(answer), 0x00010000);
  EXPECT_EQ(admin::GetUnicode(answer, PR_SUBJECT_W), u"SM:p;CN=t;");
  EXPECT_FALSE(admin::GetProp(answer, PR_BODY_W));
  // Nobody asked: passes come and go, the message stays as it is.
  WaitFor([] { return false; }, 3000);
  EXPECT_EQ(StatusOf(answer), 0x00010000);
  EXPECT_EQ(device_->Stats().downloadsRequested, 0u);

  RequestDownload(answer);
  // The whole status word is compared, so a leftover request or partial bit would keep the wait
  // from ending.
  ASSERT_TRUE(WaitFor([&] { return StatusOf(answer) == 0x10000000; }))
      << std::hex << StatusOf(answer);
  EXPECT_EQ(admin::GetUnicode(answer, PR_BODY_W), kPayload);
  EXPECT_EQ(device_->Stats().downloadsRequested, 1u);
  EXPECT_EQ(device_->Stats().partial, 1u);
}

TEST_F(PartialTest, AttachmentsComeDownWhenAsked) {
  const ObjectId answer = Answer(true);
  ASSERT_NE(answer, admin::kNoObject);
  const std::vector<ObjectId> attachments = admin::Attachments(answer);
  ASSERT_EQ(attachments.size(), 1u);
  const LONG status = StatusOf(answer);
  // Either the envelope only, or all but the attachment.
  EXPECT_NE(status & 0x04000000, 0);
  // Two starting states are allowed, but the bit has to agree with the content: 0x00010000 is set
  // exactly when the body is missing.
  EXPECT_EQ((status & 0x00010000) != 0, !admin::GetProp(answer, PR_BODY_W).has_value());
  EXPECT_EQ(StatusOf(attachments[0]), 0x00080000);
  // The attachment object already exists, so it can be listed, but it has neither data nor a size
  // yet.
  EXPECT_FALSE(admin::GetProp(attachments[0], PR_ATTACH_DATA_BIN));
  EXPECT_FALSE(admin::GetProp(attachments[0], PR_ATTACH_SIZE));

  RequestDownload(answer);
  ASSERT_TRUE(WaitFor([&] { return StatusOf(answer) == 0x10000000; }))
      << std::hex << StatusOf(answer);
  // A finished attachment goes back to 0, whereas the message keeps the bit for its body.
  EXPECT_EQ(StatusOf(attachments[0]), 0);
  EXPECT_EQ(StreamText(attachments[0], PR_ATTACH_DATA_BIN), "attached");
  EXPECT_EQ(admin::GetUnicode(answer, PR_BODY_W), kPayload);
}

// Overwrites correct status values with outdated ones and expects the device to restore them from
// what the store really holds, without losing data.
TEST_F(PartialTest, StaleStatusWritesArePutRight) {
  const ObjectId answer = Answer(true);
  ASSERT_NE(answer, admin::kNoObject);
  RequestDownload(answer);
  // Each stale write lands after the pass that made the status right has ended: within the
  // pass that serves a request, a write put right is part of serving it, not a repair.
  ASSERT_TRUE(WaitFor([&] { return StatusOf(answer) == 0x10000000 && device_->Idle(); }));
  // A read-modify-write that read before the pass writes the old state back.
  admin::SetProps(answer, {admin::Prop::Long(PR_MSG_STATUS, 0x04211000)});
  // The value just written, 0x04211000, includes 0x00010000 and 0x04000000, the marks of a missing
  // body and a missing attachment. Both are in fact stored, so the status must return to
  // 0x10000000.
  ASSERT_TRUE(WaitFor([&] { return StatusOf(answer) == 0x10000000 && device_->Idle(); }));
  // A request for what is already down (a failed read of the data) is cleared.
  admin::SetProps(answer, {admin::Prop::Long(PR_MSG_STATUS, 0x14201000)});
  admin::SetProps(admin::Attachments(answer)[0], {admin::Prop::Long(PR_MSG_STATUS, 0x1000)});
  ASSERT_TRUE(WaitFor([&] { return StatusOf(answer) == 0x10000000; }));
  // The attachment has a status of its own and may be corrected at another moment than the
  // message, hence a separate wait.
  EXPECT_TRUE(WaitFor([&] { return StatusOf(admin::Attachments(answer)[0]) == 0; }));
  // There were two rounds of stale writes, so two is the minimum. The second round touches both
  // message and attachment, which may raise the count further.
  EXPECT_GE(device_->Stats().repairs, 2u);
  EXPECT_EQ(StreamText(admin::Attachments(answer)[0], PR_ATTACH_DATA_BIN), "attached");
}

// Stretches each pass to 300, long enough for a polling test to see the synchronising flag at 1.
class SlowPassTest : public DeviceTest {
 protected:
  device::DeviceOptions Options() const override {
    device::DeviceOptions options;
    options.passDuration = 300;
    return options;
  }
};

TEST_F(SlowPassTest, SynchronizingIsOneWhileAPassRuns) {
  // The value exists and reads 0 before any pass has run; a missing value would fail here.
  EXPECT_EQ(SynchronizingValue(), 0u);
  HWND window = FindWindowW(kSyncWindowClass, nullptr);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(PostMessageW(window, kSyncWindowMessage, 0, 0));
  EXPECT_TRUE(WaitFor([] { return SynchronizingValue() == 1u; }));
  // Relies on the pass still running just after the registry showed 1. The slow pass leaves time
  // for this second look.
  EXPECT_TRUE(device::SynchronizingState());
  EXPECT_TRUE(WaitFor([] { return SynchronizingValue() == 0u; }));
  EXPECT_FALSE(device::SynchronizingState());
  EXPECT_EQ(device_->Stats().windowMessages, 1u);
  // One posted message leads to one pass. The exact count also shows that no other pass has run
  // since the start.
  EXPECT_EQ(device_->Stats().passes, 1u);
}

// Adds nothing to PartialTest; it only gives the window test a suite name of its own.
class WindowTest : public PartialTest {};

TEST_F(WindowTest, TheWindowRunsAPassThatServesRequests) {
  const ObjectId answer = Answer(false);
  ASSERT_NE(answer, admin::kNoObject);
  // Fetching the partial answer has already taken passes, so the check at the end compares with
  // this number.
  const std::uint64_t passes = device_->Stats().passes;
  RequestDownload(answer);
  HWND window = FindWindowW(kSyncWindowClass, nullptr);
  ASSERT_NE(window, nullptr);
  ASSERT_TRUE(PostMessageW(window, kSyncWindowMessage, 0, 0));
  ASSERT_TRUE(WaitFor([&] { return StatusOf(answer) == 0x10000000; }));
  EXPECT_EQ(device_->Stats().windowMessages, 1u);
  EXPECT_GT(device_->Stats().passes, passes);
}

// Keeps the slow pass, so that the state stays at 1 long enough to be read, and makes the device
// report version 4.20.
class StateRoadTest : public SlowPassTest {
 protected:
  device::DeviceOptions Options() const override {
    device::DeviceOptions options = SlowPassTest::Options();
    options.osMajorVersion = 4;
    options.osMinorVersion = 20;
    return options;
  }
};

using Factory = HRESULT (*)(void**);

TEST_F(StateRoadTest, VersionFourAnswersThroughTheStateService) {
  OSVERSIONINFOW version{};
  // GetVersionExW requires the structure's size to be filled in before the call.
  version.dwOSVersionInfoSize = sizeof(version);
  ASSERT_TRUE(GetVersionExW(&version));
  EXPECT_EQ(version.dwMajorVersion, 4u);
  EXPECT_EQ(version.dwMinorVersion, 20u);

  HMODULE module = LoadLibraryW(u"ossvcs.dll");
  ASSERT_NE(module, nullptr);
  // The factory is fetched by its ordinal, 167, not by name.
  auto factory = reinterpret_cast<Factory>(GetProcAddressOrdinal(module, 167));
  ASSERT_NE(factory, nullptr);
  void* raw = nullptr;
  ASSERT_EQ(factory(&raw), S_OK);
  auto* query = static_cast<IStateQuery*>(raw);
  // Asks for a single state. The service allocates the record and the caller frees it with
  // LocalFree, so the value is copied out first.
  auto ask = [&](ULONG id) {
    CEPROPVAL* record = nullptr;
    EXPECT_EQ(query->QueryStates(1, &id, &record), S_OK);
    CEPROPVAL copy = *record;
    LocalFree(record);
    return copy;
  };
  EXPECT_EQ(ask(kSyncStateId420).wFlags, 0);
  EXPECT_EQ(ask(kSyncStateId420).val.iVal, 0);
  // An unknown identifier does not make the call fail; the flag in its record says that it was not
  // found.
  EXPECT_EQ(ask(0x12345678).wFlags, CEDB_PROPNOTFOUND);

  device_->RequestPass();
  // Uses the second identifier, which must follow the same synchronising state as the one above.
  EXPECT_TRUE(WaitFor([&] { return ask(kSyncStateId4x).val.iVal == 1; }));
  EXPECT_TRUE(WaitFor([&] { return ask(kSyncStateId4x).val.iVal == 0; }));

  ULONG ids[2] = {kSyncStateId420, 7};
  CEPROPVAL* records = nullptr;
  ASSERT_EQ(query->QueryStates(2, ids, &records), S_OK);
  // Records come back in the order of the identifiers, so one unknown entry does not affect its
  // neighbour.
  EXPECT_EQ(records[0].propid, kSyncStateId420);
  EXPECT_EQ(records[1].wFlags, CEDB_PROPNOTFOUND);
  LocalFree(records);
  EXPECT_EQ(query->QueryStates(0, ids, &records), E_INVALIDARG);
  // The pointer still held the freed array from the previous query, so null here shows that the
  // failing call reset it.
  EXPECT_EQ(records, nullptr);

  // Repeated queries create no further objects. The one from the factory goes with its last
  // reference, and that has to happen before the library holding its code is unloaded.
  EXPECT_EQ(device::LiveStateQueries(), 1);
  EXPECT_EQ(query->Release(), 0u);
  EXPECT_EQ(device::LiveStateQueries(), 0);
  FreeLibrary(module);
}

// Counterpart of StateRoadTest: with the default options the version is 5 and the library cannot
// be loaded at all.
TEST_F(DeviceTest, VersionFiveHasNoStateService) {
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  ASSERT_TRUE(GetVersionExW(&version));
  EXPECT_EQ(version.dwMajorVersion, 5u);
  EXPECT_EQ(LoadLibraryW(u"ossvcs.dll"), nullptr);
}

TEST_F(DeviceTest, UnreadableMailIsKeptAsRawText) {
  std::string raw;
  // Writes 2000 header lines, "X-0: v" to "X-1999: v", which the device is expected to give up on.
  // The text is delivered directly, so no MIME writer shapes it.
  for (int i = 0; i < 2000; ++i) raw += "X-" + std::to_string(i) + ": v\r\n";
  raw += "\r\nbody";
  device_->DeliverFromServer(raw);
  const std::vector<ObjectId> inbox = WaitForContents(Inbox(), 1);
  ASSERT_EQ(inbox.size(), 1u);
  // The bit 0x10000000 is absent because no body was decoded; the stored raw text is all there is.
  EXPECT_EQ(StatusOf(inbox[0]), 0x08000000);
  EXPECT_EQ(StreamText(inbox[0], PR_CE_MIME_TEXT), raw);
  EXPECT_EQ(admin::GetUnicode(inbox[0], PR_MESSAGE_CLASS_W), u"IPM.Note");
  EXPECT_EQ(device_->Stats().unreadable, 1u);
}

// Opens the Inbox many times and compares the number of failures with the configured share, then
// sets the share to 0 and expects none.
TEST_F(DeviceTest, FaultShareMakesAShareOfStoreCallsFail) {
  const std::vector<BYTE> inbox = admin::EntryIdOf(Inbox());
  auto failures = [&](int calls) {
    int failed = 0;
    for (int i = 0; i < calls; ++i) {
      ULONG type = 0;
      IUnknown* object = nullptr;
      failed += FAILED(store_->OpenEntry(static_cast<ULONG>(inbox.size()), inbox.data(), nullptr, 0,
                                         &type, &object))
                    ? 1
                    : 0;
      // A failed call leaves the pointer null, so only objects really opened are released.
      if (object) object->Release();
      // Now and then the device gets to arm its faults again.
      if (i % 10 == 9) Sleep(5);
    }
    return failed;
  };
  device_->SetFaultShare(0.2);
  // The device applies the new share itself; counting before it is idle could still measure the
  // old one.
  ASSERT_TRUE(WaitFor([&] { return device_->Idle(); }));
  const int failed = failures(1000);
  // A share of 0.2 of 1000 calls gives 200 on average. The limits lie 80 to either side, about six
  // standard deviations, so chance alone hardly ever breaks the test.
  EXPECT_GT(failed, 120);
  EXPECT_LT(failed, 280);
  device_->SetFaultShare(0);
  ASSERT_TRUE(WaitFor([&] { return device_->Idle(); }));  // the change is applied by then
  EXPECT_EQ(failures(100), 0);
  // The device's total may also include faults that hit calls other than those counted here, so it
  // is only a lower bound.
  EXPECT_GE(device_->Stats().faultsInjected, static_cast<std::uint64_t>(failed));
}

}  // namespace
}  // namespace device_test
