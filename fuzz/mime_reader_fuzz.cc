// The device's MIME reader over arbitrary mail: bounded, never trusting the input, and what it
// read survives being written out and read again. The first input byte chooses tight limits
// (so the limit paths are taken) or the defaults; the rest is the raw mail.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/support/check.h"
#include "platform/device/mail_message.h"
#include "platform/device/mime_reader.h"
#include "platform/device/mime_writer.h"

namespace {

bool IsEmpty(const device::MailMessage& m) {
  return m.from.empty() && m.to.empty() && m.subject.empty() && m.bodies.empty() &&
         m.attachments.empty() && m.extraHeaders.empty();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  device::MimeReadLimits limits;
  if ((data[0] & 1) != 0) {
    limits.maxBytes = 2048;
    // From the writer's own lines and wrappers up: below that nothing can be read.
    limits.maxHeaders = device::kWrittenHeaderLines + 1 + (data[0] >> 1) % 8;
    limits.maxParts = device::kWrittenWrappers + 1 + (data[0] >> 4) % 8;
    limits.maxDepth = (data[0] >> 5) % 4;
  }
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

  device::MailMessage message;
  std::string error;
  if (!device::ReadMime(raw, &message, &error, limits)) {
    FUZZ_CHECK(!error.empty());
    FUZZ_CHECK(IsEmpty(message));
    return 0;
  }
  FUZZ_CHECK(error.empty());
  FUZZ_CHECK(message.bodies.size() + message.attachments.size() <= limits.maxParts);
  // Decoding only shrinks: base64 and quoted-printable never make more bytes than they read.
  // A text in another charset than the device reads becomes UTF-8: three bytes at most for
  // one it read.
  std::size_t content = 0;
  for (const device::MailBody& b : message.bodies) content += b.content.size();
  for (const device::MailAttachment& a : message.attachments) content += a.content.size();
  FUZZ_CHECK(content <= 3 * raw.size());

  (void)device::ParseAddressList(raw);

  // Written out and read again, the attachments keep their bytes. (Bodies may change form:
  // the writer picks their encoding and gives a message without text an empty one.)
  // The same limits hold for the mail written again, but for its size (quoted-printable may
  // take three bytes for one).
  const std::string written = device::WriteMime(message);
  device::MailMessage again;
  device::MimeReadLimits againLimits = limits;
  againLimits.maxBytes = device::MimeReadLimits{}.maxBytes;
  againLimits.maxDepth = device::MimeReadLimits{}.maxDepth;  // the writer nests two deep
  FUZZ_CHECK(device::ReadMime(written, &again, &error, againLimits));
  FUZZ_CHECK(again.attachments.size() == message.attachments.size());
  for (std::size_t i = 0; i < message.attachments.size(); ++i) {
    FUZZ_CHECK(again.attachments[i].content == message.attachments[i].content);
  }
  return 0;
}
