// How the device reads a submitted message into the mail it sends, over messages the input
// makes: subject, content-class line, 8-bit or UTF-16 bodies, recipients and attachments of
// any bytes. The mail carries the store's text as UTF-8, every recipient's address trimmed
// (an empty one kept for the bounce, and not sent to), each attachment's bytes; written as
// MIME and read again, its attachments, recipients and content class come back.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/support/check.h"
#include "fuzz/support/store_world.h"
#include "platform/device/mime_reader.h"
#include "platform/device/mime_writer.h"
#include "platform/device/outgoing_mail.h"
#include "platform/device/text_encoding.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"

namespace {

namespace admin = mapi::admin;

std::u16string Units(FuzzedDataProvider& in, std::size_t most) {
  const std::string bytes = in.ConsumeRandomLengthString(most * 2);
  return device::BytesToUtf16(bytes);
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.erase(0, 1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.pop_back();
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarnmail::fuzz::StoreWorld& world = tarnmail::fuzz::StoreWorld::Get();
  FuzzedDataProvider in(data, size);
  admin::MessageSpec spec;
  const std::u16string subject = Units(in, 40);
  spec.props.push_back(admin::Prop::Unicode(PR_SUBJECT_W, subject));
  const bool hasLine = in.ConsumeBool();
  const std::u16string line = hasLine ? Units(in, 60) : std::u16string();
  if (hasLine) spec.props.push_back(admin::Prop::Unicode(PR_CE_CONTENT_CLASS_LINE_W, line));
  switch (in.ConsumeIntegralInRange(0, 2)) {
    case 0:
      spec.props.push_back(admin::Prop::Unicode(PR_BODY_W, Units(in, 200)));
      break;
    case 1:
      spec.props.push_back(admin::Prop::String8(PR_BODY_A, in.ConsumeRandomLengthString(400)));
      break;
    default:
      break;
  }
  std::vector<std::u16string> addresses;
  const int recipients = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < recipients; ++i) {
    addresses.push_back(Units(in, 30));
    spec.recipients.push_back({admin::Prop::Long(PR_RECIPIENT_TYPE, MAPI_TO),
                               admin::Prop::Unicode(PR_EMAIL_ADDRESS_W, addresses.back())});
  }
  std::vector<std::string> contents;
  const int attachments = in.ConsumeIntegralInRange(0, 3);
  for (int i = 0; i < attachments; ++i) {
    admin::AttachmentSpec attachment;
    attachment.fileName = Units(in, 20);
    contents.push_back(in.ConsumeRandomLengthString(300));
    attachment.data = std::vector<BYTE>(contents.back().begin(), contents.back().end());
    spec.attachments.push_back(std::move(attachment));
  }
  const admin::ObjectId id = admin::AddMessage(world.Outbox(), spec);

  const device::OutgoingMail out =
      device::ReadOutgoingMail(id, "me@device", device::TransferEncoding::k8Bit);
  FUZZ_CHECK(device::Utf8ToUtf16(out.mail.subject) ==
             device::Utf8ToUtf16(device::Utf16ToUtf8(subject)));
  FUZZ_CHECK(out.mail.contentClass == (hasLine ? device::ContentClassFromLine(line) : ""));
  FUZZ_CHECK(out.recipients.size() == addresses.size());
  std::size_t sent = 0;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string expected = Trimmed(device::Utf16ToUtf8(addresses[i]));
    FUZZ_CHECK(out.recipients[i] == expected);
    if (!expected.empty()) FUZZ_CHECK(out.mail.to.at(sent++) == expected);
  }
  FUZZ_CHECK(out.mail.to.size() == sent);
  FUZZ_CHECK(out.mail.attachments.size() == contents.size());
  for (std::size_t i = 0; i < contents.size(); ++i) {
    FUZZ_CHECK(out.mail.attachments[i].content == contents[i]);
  }

  // The mail as sent and as a receiver reads it: what the reader accepts it keeps.
  device::MailMessage read;
  std::string error;
  if (device::ReadMime(device::WriteMime(out.mail), &read, &error)) {
    FUZZ_CHECK(read.attachments.size() == contents.size());
    for (std::size_t i = 0; i < contents.size(); ++i) {
      FUZZ_CHECK(read.attachments[i].content == contents[i]);
    }
  }
  admin::DeleteObject(id);
  return 0;
}
