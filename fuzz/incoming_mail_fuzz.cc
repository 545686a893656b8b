// How the device imports incoming mail, over arbitrary raw text: read (or found unreadable),
// planned into store properties, its class chosen from its content class. The plan keeps
// every attachment's bytes and one body of each kind, and the class follows the content
// class as the rules say; a message class read back through the content-class line a sender
// writes gives the same class.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/check.h"
#include "platform/device/incoming_mail.h"
#include "platform/device/mail_message.h"
#include "platform/device/mime_reader.h"
#include "platform/device/outgoing_mail.h"
#include "platform/device/text_encoding.h"
#include "platform/mapi/msg_status.h"

namespace {

constexpr std::string_view kCustom = "urn:content-class:custom.";

// The class as the rules give it, written out plainly.
std::u16string ExpectedClass(std::string_view contentClass) {
  if (contentClass.size() <= kCustom.size() ||
      !device::EqualsNoCase(contentClass.substr(0, kCustom.size()), kCustom)) {
    return u"IPM.Note";
  }
  const std::string_view suffix = contentClass.substr(kCustom.size());
  const std::string lower = device::LowerAscii(suffix);
  if (lower == "ipm" || lower.rfind("ipm.", 0) == 0) return device::Utf8ToUtf16(suffix);
  return u"IPM.Note.Custom." + device::Utf8ToUtf16(suffix);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  device::MailMessage mail;
  std::string error;
  const device::ImportPlan plan = device::ReadMime(raw, &mail, &error)
                                      ? device::PlanImport(mail, raw)
                                      : device::PlanUnreadable(raw);
  FUZZ_CHECK(!plan.envelope.empty());
  FUZZ_CHECK(plan.bodies.size() <= 3);  // a plain body (and the raw text) and an HTML one
  FUZZ_CHECK((plan.bodyStatus & ~(kMsgStatusRawMime | kMsgStatusPlainBody | kMsgStatusHtmlBody)) ==
             0);
  FUZZ_CHECK(plan.attachments.size() == mail.attachments.size());
  for (std::size_t i = 0; i < mail.attachments.size(); ++i) {
    const auto& bytes = *plan.attachments[i].data;
    FUZZ_CHECK(std::string(bytes.begin(), bytes.end()) == mail.attachments[i].content);
  }
  FUZZ_CHECK(plan.recipients.size() == mail.to.size());

  // The class chosen from a content class, the input taken as one.
  FUZZ_CHECK(device::MessageClassFor(raw) == ExpectedClass(raw));
  FUZZ_CHECK(device::MessageClassFor(mail.contentClass) == ExpectedClass(mail.contentClass));
  // The content-class line the device writes for an imported message reads back as the
  // content class it came from.
  if (raw.find_first_of("\r\n") == std::string_view::npos) {
    const std::u16string line = u"Content-Class: " + device::Utf8ToUtf16(raw);
    const std::string back = device::ContentClassFromLine(line);
    const std::string expected = device::Utf16ToUtf8(device::Utf8ToUtf16(raw));
    std::string_view trimmed = expected;
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t')) {
      trimmed.remove_prefix(1);
    }
    while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t')) {
      trimmed.remove_suffix(1);
    }
    FUZZ_CHECK(back == trimmed);
  }
  const std::u16string subject = device::Utf8ToUtf16(raw);
  FUZZ_CHECK(device::IsTransportSubject(subject) ==
             (subject.rfind(u"SM:", 0) == 0 && subject.find(u";CN=") != std::u16string::npos));
  return 0;
}
