/*
 * Gives each test a fresh device with an open session and store, and afterwards checks that live
 * objects and buffers are back at the counts taken before. The open and read helpers go through
 * that session; ReadOne hands its buffers to the fixture, which frees them before the counts are
 * compared. The free functions at the end build property values and specs, and those for text and
 * binary values point into the caller's memory instead of copying it.
 */
#include "tests/mapi/mapi_fixture.h"

namespace mapi_test {

// Lays the words out as an SPropTagArray, the count first and then the tags, so two tags give {2,
// a, b}; get() only casts this memory.
TagList::TagList(std::initializer_list<ULONG> tags) {
  words_.push_back(static_cast<ULONG>(tags.size()));
  words_.insert(words_.end(), tags.begin(), tags.end());
}

void MapiTest::SetUp() {
  admin::Reset();
  // Counted before the device, session and store exist, so TearDown must release these as well to
  // get back to the same numbers.
  objectsAtStart_ = admin::LiveObjects();
  buffersAtStart_ = admin::LiveBuffers();
  device_ = admin::CreateDevice(Options());
  admin::SetCurrentDevice(device_);
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, &session_), S_OK);
  ASSERT_EQ(session_->OpenMsgStore(0, 0, nullptr, nullptr, 0, &store_), S_OK);
  admin::ClearCallLog();
}

void MapiTest::TearDown() {
  for (SPropValue* values : readBuffers_) MAPIFreeBuffer(values);
  readBuffers_.clear();
  // Comes before the logoff so that a fault left by the test cannot hit the clean-up calls.
  admin::ClearFaults();
  // The null checks matter when an assertion in SetUp failed, since googletest still runs TearDown
  // then.
  if (store_) store_->Release();
  if (session_) {
    session_->Logoff(0, 0, 0);
    session_->Release();
  }
  store_ = nullptr;
  session_ = nullptr;
  MAPIUninitialize();
  EXPECT_EQ(admin::LiveObjects(), objectsAtStart_) << "store objects leaked";
  EXPECT_EQ(admin::LiveBuffers(), buffersAtStart_) << "MAPI buffers leaked";
  admin::Reset();
}

// The caller owns the returned reference and normally puts it in a Ref. MAPI_MODIFY asks for write
// access, which OpenMessage does not.
IMAPIFolder* MapiTest::OpenFolder(ObjectId folder) {
  const std::vector<BYTE> id = admin::EntryIdOf(folder);
  ULONG type = 0;
  IUnknown* object = nullptr;
  const HRESULT hr = session_->OpenEntry(static_cast<ULONG>(id.size()), id.data(), nullptr,
                                         MAPI_MODIFY, &type, &object);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(type, MAPI_FOLDER);
  return static_cast<IMAPIFolder*>(object);
}

IMessage* MapiTest::OpenMessage(ObjectId message) {
  const std::vector<BYTE> id = admin::EntryIdOf(message);
  ULONG type = 0;
  IUnknown* object = nullptr;
  const HRESULT hr =
      session_->OpenEntry(static_cast<ULONG>(id.size()), id.data(), nullptr, 0, &type, &object);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(type, MAPI_MESSAGE);
  return static_cast<IMessage*>(object);
}

SPropValue MapiTest::ReadOne(IMAPIProp* object, ULONG tag, HRESULT* result) {
  SizedPropTagArray<1> tags = {1, {tag}};
  ULONG count = 0;
  SPropValue* values = nullptr;
  const HRESULT hr = object->GetProps(tags.get(), MAPI_UNICODE, &count, &values);
  if (result) *result = hr;
  // No single value came back, so the caller gets a PT_NULL value and learns the reason from
  // result. A property that reads as an error is a value like others and is returned below.
  if (!values || count != 1) {
    MAPIFreeBuffer(values);
    SPropValue none{};
    none.ulPropTag = PROP_TAG(PT_NULL, 0);
    return none;
  }
  // Kept until TearDown so that strings in the value stay readable.
  readBuffers_.push_back(values);
  return values[0];
}

ObjectId MapiTest::AddMail(ObjectId folder, std::u16string subject, admin::Arrival arrival) {
  admin::MessageSpec spec;
  spec.props.push_back(admin::Prop::Unicode(PR_SUBJECT_W, subject));
  spec.props.push_back(admin::Prop::Unicode(PR_MESSAGE_CLASS_W, u"IPM.Note"));
  return admin::AddMessage(folder, spec, arrival);
}

SPropValue UnicodeValue(ULONG tag, const char16_t* text) {
  SPropValue value{};
  value.ulPropTag = tag;
  value.Value.lpszW = const_cast<WCHAR*>(text);
  return value;
}

SPropValue LongValue(ULONG tag, LONG number) {
  SPropValue value{};
  value.ulPropTag = tag;
  value.Value.l = number;
  return value;
}

// The value points into bytes, which must outlive it and must not be resized meanwhile.
SPropValue BinaryValue(ULONG tag, std::vector<BYTE>& bytes) {
  SPropValue value{};
  value.ulPropTag = tag;
  value.Value.bin.cb = static_cast<ULONG>(bytes.size());
  value.Value.bin.lpb = bytes.data();
  return value;
}

std::vector<BYTE> Bytes(const std::string& text) {
  return std::vector<BYTE>(text.begin(), text.end());
}

admin::AttachmentSpec Attachment(std::u16string fileName, std::optional<std::vector<BYTE>> data,
                                 std::optional<ULONG> status) {
  admin::AttachmentSpec spec;
  spec.fileName = std::move(fileName);
  spec.data = std::move(data);
  spec.status = status;
  return spec;
}

}  // namespace mapi_test
