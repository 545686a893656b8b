/*
 * Runs tests against a started simulated device with an open MAPI session and message store.
 * Submit plays the mail client: it builds a message in the outbox from an Outgoing description and
 * submits it through the MAPI interfaces. The other helpers look at or change the store's objects
 * directly through the admin interface, or let the device run until a condition holds. SetUp must
 * have succeeded before the helpers that use store_ are called.
 */
#include "tests/device/device_fixture.h"

#include "platform/ce/com.h"
#include "platform/device/sync_service.h"
#include "platform/device/text_encoding.h"
#include "platform/mapi/tags.h"

namespace device_test {

// The order matters: the device must have started before its id is taken, and it is made the
// current one before the logon, so that the session and store opened here belong to it.
void DeviceTest::SetUp() {
  admin::Reset();
  device_ = std::make_unique<device::SimulatedDevice>(Options());
  ASSERT_EQ(device_->Start(), S_OK);
  id_ = device_->Id();
  admin::SetCurrentDevice(id_);
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, &session_), S_OK);
  ASSERT_EQ(session_->OpenMsgStore(0, 0, nullptr, nullptr, MAPI_MODIFY, &store_), S_OK);
}

// Undoes SetUp in reverse. GoogleTest runs this even after a failed assertion in SetUp, so the
// store and session may still be null; device_ is assigned before the first assertion.
void DeviceTest::TearDown() {
  if (store_) store_->Release();
  if (session_) {
    session_->Logoff(0, 0, 0);
    session_->Release();
  }
  MAPIUninitialize();
  device_->Stop();
  device_.reset();
  ce::testing::SetOsVersion(5, 0);
  admin::Reset();
}

ObjectId DeviceTest::ServiceFolder() const {
  return admin::FindFolder(Special(admin::Special::kIpmSubtree), kServiceFolderName);
}

// MAPI_CREATE registers the name if the store does not know it yet. The id comes back without the
// wanted type, so the type is put in here; the result is 0 if no tag array was returned.
ULONG DeviceTest::NamedTag(const char16_t* name, ULONG type) {
  MAPINAMEID id{&PS_MAPI, MNID_STRING, {}};
  id.Kind.lpwstrName = name;
  SPropTagArray* tags = nullptr;
  EXPECT_EQ(store_->GetIDsFromNames(1, &id, MAPI_CREATE, &tags), S_OK);
  const ULONG tag = tags ? CHANGE_PROP_TYPE(tags->aulPropTag[0], type) : 0;
  MAPIFreeBuffer(tags);
  return tag;
}

// Returns the first failure and skips the steps after it, so a message is submitted only when it
// is complete. Once created, the message is released on every path.
HRESULT DeviceTest::Submit(const Outgoing& mail) {
  const std::vector<BYTE> outboxId = admin::EntryIdOf(Special(admin::Special::kOutbox));
  ULONG type = 0;
  IUnknown* object = nullptr;
  HRESULT hr = store_->OpenEntry(static_cast<ULONG>(outboxId.size()), outboxId.data(), nullptr,
                                 MAPI_MODIFY, &type, &object);
  if (FAILED(hr)) return hr;
  auto* outbox = static_cast<IMAPIFolder*>(object);
  IMessage* message = nullptr;
  hr = outbox->CreateMessage(nullptr, 0, &message);
  outbox->Release();
  if (FAILED(hr)) return hr;

  std::u16string line;
  const std::u16string prefix = u"IPM.Note.Custom.";
  // The class prefix is swapped for the content class one: "IPM.Note.Custom.ServiceEmail" ends in
  // "custom.ServiceEmail". A class without the prefix is appended whole, so "IPM.Note" gives
  // "custom.IPM.Note".
  line = u"Content-Class: urn:content-class:custom." +
         (mail.messageClass.rfind(prefix, 0) == 0 ? mail.messageClass.substr(prefix.size())
                                                  : mail.messageClass);
  // The values only point at the strings in mail and line, so both must stay alive and unchanged
  // until SetProps returns.
  std::vector<SPropValue> props(5);
  props[0].ulPropTag = PR_MESSAGE_FLAGS;
  props[0].Value.l = MSGFLAG_UNSENT | MSGFLAG_FROMME;
  props[1].ulPropTag = PR_SUBJECT_W;
  props[1].Value.lpszW = const_cast<WCHAR*>(mail.subject.c_str());
  props[2].ulPropTag = PR_MESSAGE_CLASS_W;
  props[2].Value.lpszW = const_cast<WCHAR*>(mail.messageClass.c_str());
  props[3].ulPropTag = PR_CE_CONTENT_CLASS_LINE_W;
  props[3].Value.lpszW = const_cast<WCHAR*>(line.c_str());
  props[4].ulPropTag = NamedTag(u"Wavepost:DeleteAfterSend", PT_BOOLEAN);
  props[4].Value.b = mail.deleteAfterSend ? 1 : 0;
  hr = message->SetProps(static_cast<ULONG>(props.size()), props.data(), nullptr);

  // One recipient entry per ';'-separated address.
  std::vector<std::u16string> addresses;
  std::u16string rest = mail.to;
  // "a;b" gives "a" and "b". What follows the last separator is added after the loop, so even an
  // empty recipient text yields one, empty, address and the list is never without entries.
  for (std::size_t at; (at = rest.find(u';')) != std::u16string::npos; rest = rest.substr(at + 1)) {
    addresses.push_back(rest.substr(0, at));
  }
  addresses.push_back(rest);
  // Sized once for three values per recipient. The entries below point into this vector and into
  // addresses, so neither may grow from here on.
  std::vector<SPropValue> values(3 * addresses.size());
  // ADRLIST ends in a variable number of entries, so its storage is a raw block whose size
  // CbADRLIST works out.
  std::vector<char> block(CbADRLIST(static_cast<ULONG>(addresses.size())));
  auto* list = reinterpret_cast<ADRLIST*>(block.data());
  list->cEntries = static_cast<ULONG>(addresses.size());
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    values[3 * i].ulPropTag = PR_RECIPIENT_TYPE;
    values[3 * i].Value.l = MAPI_TO;
    values[3 * i + 1].ulPropTag = PR_ADDRTYPE_W;
    values[3 * i + 1].Value.lpszW = const_cast<WCHAR*>(u"SMTP");
    values[3 * i + 2].ulPropTag = PR_EMAIL_ADDRESS_W;
    values[3 * i + 2].Value.lpszW = const_cast<WCHAR*>(addresses[i].c_str());
    list->aEntries[i].cValues = 3;
    list->aEntries[i].rgPropVals = &values[3 * i];
  }
  if (SUCCEEDED(hr)) hr = message->ModifyRecipients(MODRECIP_ADD, list);

  // Commits only after a successful write, but releases the stream either way.
  auto writeStream = [](IMAPIProp* target, ULONG tag, const void* data, ULONG size) {
    IStream* stream = nullptr;
    HRESULT result =
        target->OpenProperty(tag, &IID_IStream, STGM_WRITE, MAPI_MODIFY | MAPI_CREATE, &stream);
    if (FAILED(result)) return result;
    ULONG written = 0;
    result = stream->Write(data, size, &written);
    if (SUCCEEDED(result)) result = stream->Commit(0);
    stream->Release();
    return result;
  };
  if (SUCCEEDED(hr) && mail.body) {
    // The length is in bytes, two per UTF-16 unit, and leaves out the terminator.
    hr = writeStream(message, PR_BODY_W, mail.body->data(),
                     static_cast<ULONG>(mail.body->size() * sizeof(char16_t)));
  }
  for (const auto& [name, data] : mail.attachments) {
    if (FAILED(hr)) break;
    ULONG number = 0;
    IAttach* attachment = nullptr;
    hr = message->CreateAttach(nullptr, 0, &number, &attachment);
    if (FAILED(hr)) break;
    SPropValue attachProps[2];
    attachProps[0].ulPropTag = PR_ATTACH_FILENAME_W;
    attachProps[0].Value.lpszW = const_cast<WCHAR*>(name.c_str());
    attachProps[1].ulPropTag = PR_ATTACH_METHOD;
    attachProps[1].Value.l = ATTACH_BY_VALUE;
    hr = attachment->SetProps(2, attachProps, nullptr);
    if (SUCCEEDED(hr)) {
      hr =
          writeStream(attachment, PR_ATTACH_DATA_BIN, data.data(), static_cast<ULONG>(data.size()));
    }
    attachment->Release();
  }
  if (SUCCEEDED(hr)) hr = message->SubmitMessage(0);
  message->Release();
  return hr;
}

bool DeviceTest::WaitFor(const std::function<bool()>& condition, DWORD timeout) {
  return device_->WaitUntil(condition, timeout);
}

// Returns whatever is in the folder when the wait ends, which can be fewer than count after a
// timeout or more than count, so callers check the size themselves.
std::vector<ObjectId> DeviceTest::WaitForContents(ObjectId folder, std::size_t count,
                                                  DWORD timeout) {
  WaitFor([&] { return admin::Contents(folder).size() >= count; }, timeout);
  return admin::Contents(folder);
}

// Clears one status bit and sets another, leaving the rest alone: 0x00080001 becomes 0x00001001.
// Besides the message, only its first attachment is changed.
void DeviceTest::RequestDownload(ObjectId message) {
  const LONG status = StatusOf(message);
  admin::SetProps(message, {admin::Prop::Long(PR_MSG_STATUS, (status & ~0x00080000) | 0x00001000)});
  const std::vector<ObjectId> attachments = admin::Attachments(message);
  if (!attachments.empty()) {
    const LONG a = StatusOf(attachments[0]);
    admin::SetProps(attachments[0],
                    {admin::Prop::Long(PR_MSG_STATUS, (a & ~0x00080000) | 0x00001000)});
  }
}

std::string Utf8(const std::u16string& text) {
  return device::Utf16ToUtf8(text);
}

// No value means that the object yields no stream bytes for the tag; an empty stream gives an
// empty string.
std::optional<std::string> StreamText(ObjectId object, ULONG tag) {
  const std::optional<std::vector<BYTE>> bytes = admin::GetStreamBytes(object, tag);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// A missing status reads as 0, so RequestDownload also works on an object that has none yet.
LONG StatusOf(ObjectId object) {
  return admin::GetLong(object, PR_MSG_STATUS).value_or(0);
}

}  // namespace device_test
