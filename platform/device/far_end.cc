/*
 * Builds the automatic reply to a transport message. Answer turns away messages it should not
 * reply to, picks a body form, has AnswerBody encode the text found by TextOf, and passes the
 * result to WriteMime. Random choices come from one seeded generator held by the object, so a run
 * repeats only if the same messages come in the same order, and calls on one object must not
 * overlap.
 */
#include "platform/device/far_end.h"

#include "platform/device/incoming_mail.h"
#include "platform/device/mime_writer.h"
#include "platform/device/text_encoding.h"

namespace device {

const char kPayloadStartMarker[] = "#043f945bde8c4c49a0cbe15d35abf0a4#";
const char kPayloadEndMarker[] = "#160d219e19fc456d87b41d34e93ddd35#";

namespace {

// Looks at each input character once, so the ampersands it inserts are not escaped again. Bytes of
// multi-byte UTF-8 characters are all above 0x7F and pass through unchanged. Quotes stay as they
// are, since the text goes between tags and not into an attribute.
std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 16);
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The text a message carries: its first plain body, else its first HTML body.
std::u16string TextOf(const MailMessage& mail) {
  const MailBody* chosen = nullptr;
  for (const MailBody& body : mail.bodies) {
    if (body.mediaType == "text/plain") {
      chosen = &body;
      break;
    }
    // Kept only as a fallback; the loop goes on because a plain body may follow. With HTML first
    // and plain second, the plain one is chosen.
    if (chosen == nullptr) chosen = &body;
  }
  return chosen ? DecodeCharset(chosen->content, chosen->charset) : std::u16string();
}

}  // namespace

const char* BodyFormName(BodyForm form) {
  switch (form) {
    case BodyForm::kUtf16:
      return "utf16";
    case BodyForm::k8Bit:
      return "8bit";
    case BodyForm::kHtml:
      return "html";
    case BodyForm::kRawMime:
      return "mime";
  }
  return "8bit";
}

FarEnd::FarEnd(std::string address, std::vector<BodyForm> forms, AnswerFormChooser chooser,
               std::uint32_t seed)
    : address_(std::move(address)),
      forms_(std::move(forms)),
      chooser_(std::move(chooser)),
      random_(seed) {}

MailBody FarEnd::AnswerBody(const std::u16string& text, BodyForm form) {
  switch (form) {
    case BodyForm::kUtf16:
      return {"text/plain", "utf-16le", Utf16ToBytes(text), TransferEncoding::kBase64};
    case BodyForm::kHtml: {
      const std::string html =
          "<html><body><pre>" + EscapeHtml(Utf16ToUtf8(text)) + "</pre></body></html>";
      // This draw comes on top of the one that may have picked the form, so each HTML answer
      // shifts the random choices of later answers.
      if (random_() % 2 == 0) {
        return {"text/html", "utf-16le", Utf16ToBytes(Utf8ToUtf16(html)),
                TransferEncoding::kBase64};
      }
      return {"text/html", "utf-8", html,
              FitsEightBit(html) ? TransferEncoding::k8Bit : TransferEncoding::kBase64};
    }
    case BodyForm::kRawMime:
      // The quoted-printable encoding is what makes PlanImport keep the raw MIME; with another
      // encoding this answer would be stored like the 8-bit form.
      return {"text/plain", "utf-8", Utf16ToUtf8(text), TransferEncoding::kQuotedPrintable};
    case BodyForm::k8Bit:
      break;
  }
  const std::string utf8 = Utf16ToUtf8(text);
  return {"text/plain", "utf-8", utf8,
          FitsEightBit(utf8) ? TransferEncoding::k8Bit : TransferEncoding::kBase64};
}

std::optional<std::string> FarEnd::Answer(const MailMessage& received, const std::string& messageId,
                                          std::time_t now) {
  const std::u16string subject = Utf8ToUtf16(received.subject);
  // Checked before any random draw, so ignored messages do not disturb the sequence of forms.
  // Without a sender there is nobody to answer.
  if (!IsTransportSubject(subject) || received.from.empty()) return std::nullopt;
  BodyForm form = BodyForm::k8Bit;
  if (chooser_) {
    form = chooser_(subject);
  } else if (!forms_.empty()) {
    // The check for an empty list also keeps the remainder from dividing by zero.
    form = forms_[random_() % forms_.size()];
  }

  MailMessage answer;
  answer.from = address_;
  answer.to = {received.from};
  answer.subject = received.subject;
  answer.messageId = messageId;
  answer.contentClass = received.contentClass;
  // A message without bodies is answered without one, rather than with an empty text part.
  if (!received.bodies.empty()) answer.bodies.push_back(AnswerBody(TextOf(received), form));
  answer.attachments = received.attachments;

  MimeWriteOptions options;
  options.date = now;
  options.keepTogether = {kPayloadStartMarker, kPayloadEndMarker};
  return WriteMime(answer, options);
}

}  // namespace device
