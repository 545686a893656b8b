/*
 * Turns the properties of a stored message into an OutgoingMail. ReadOutgoingMail drives the work:
 * short strings go from UTF-16 to UTF-8, bodies and attachment data are read as whole byte
 * streams, and the wide form of a body wins over the narrow one. Wide bodies pass through a check
 * that decides between UTF-8 text and the untouched UTF-16 bytes.
 */
#include "platform/device/outgoing_mail.h"

#include <optional>

#include "platform/device/text_encoding.h"

namespace device {
namespace admin = mapi::admin;

namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string Utf8Of(admin::ObjectId object, ULONG tag) {
  const std::optional<std::u16string> text = admin::GetUnicode(object, tag);
  return text ? Utf16ToUtf8(*text) : std::string();
}

// Well-formed UTF-16 without NUL converts to UTF-8 and back unchanged.
bool IsPlainText(std::u16string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == 0) return false;
    // A high surrogate counts only with a low one right behind it: D83D DE00 passes and is skipped
    // as a pair, D83D 0041 fails.
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      ++i;
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      // Paired low surrogates were skipped with their high half, so one met here stands alone.
      return false;
    }
  }
  return true;
}

std::optional<std::string> StreamOf(admin::ObjectId object, ULONG tag) {
  std::optional<std::vector<BYTE>> bytes = admin::GetStreamBytes(object, tag);
  if (!bytes) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

void AddWideBody(MailMessage& mail, const std::string& bytes, const char* mediaType,
                 TransferEncoding encoding) {
  const std::u16string text = BytesToUtf16(bytes);
  if (IsPlainText(text)) {
    mail.bodies.push_back({mediaType, "utf-8", Utf16ToUtf8(text), encoding});
  } else {
    // Sends the original bytes rather than the converted text, and in base64 whatever encoding the
    // caller asked for.
    mail.bodies.push_back({mediaType, "utf-16le", bytes, TransferEncoding::kBase64});
  }
}

}  // namespace

std::string ContentClassFromLine(std::u16string_view line) {
  const std::string text = Utf16ToUtf8(line);
  // The first colon ends the header name, so the colon inside "urn:x" stays in the value.
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return {};
  if (!EqualsNoCase(TrimBlanks(std::string_view(text).substr(0, colon)), "Content-Class"))
    return {};
  return std::string(TrimBlanks(std::string_view(text).substr(colon + 1)));
}

OutgoingMail ReadOutgoingMail(admin::ObjectId message, const std::string& from,
                              TransferEncoding textEncoding) {
  OutgoingMail out;
  MailMessage& mail = out.mail;
  mail.from = from;
  mail.subject = Utf8Of(message, PR_SUBJECT_W);
  if (std::optional<std::u16string> line = admin::GetUnicode(message, PR_CE_CONTENT_CLASS_LINE_W)) {
    mail.contentClass = ContentClassFromLine(*line);
  }

  // The narrow stream is read only when the wide one is absent; a wide stream that is present but
  // empty still counts as the body.
  if (std::optional<std::string> body = StreamOf(message, PR_BODY_W)) {
    AddWideBody(mail, *body, "text/plain", textEncoding);
  } else if (std::optional<std::string> body8 = StreamOf(message, PR_BODY_A)) {
    mail.bodies.push_back({"text/plain", "utf-8", *body8, textEncoding});
  }
  if (std::optional<std::string> html = StreamOf(message, PR_BODY_HTML_W)) {
    AddWideBody(mail, *html, "text/html", textEncoding);
  } else if (std::optional<std::string> html8 = StreamOf(message, PR_BODY_HTML_A)) {
    mail.bodies.push_back({"text/html", "utf-8", *html8, textEncoding});
  }

  for (admin::ObjectId attachment : admin::Attachments(message)) {
    MailAttachment part;
    part.fileName = Utf8Of(attachment, PR_ATTACH_FILENAME_W);
    if (std::optional<std::string> data = StreamOf(attachment, PR_ATTACH_DATA_BIN)) {
      part.content = std::move(*data);
    }
    // An attachment without a data stream still goes out as a part with its file name.
    mail.attachments.push_back(std::move(part));
  }

  for (const std::vector<admin::Prop>& recipient : admin::Recipients(message)) {
    for (const admin::Prop& prop : recipient) {
      if (prop.tag != PR_EMAIL_ADDRESS_W) continue;
      const std::string converted = Utf16ToUtf8(prop.text);
      // The trimmed view points into converted, which must live until address has its copy.
      std::string address(TrimBlanks(converted));
      // The To header leaves out empty addresses while the recipient list keeps them: " a@x " and
      // "  " give To {a@x} but recipients {a@x, ""}. The copy here must come before the move
      // below.
      if (!address.empty()) mail.to.push_back(address);
      out.recipients.push_back(std::move(address));
    }
  }
  return out;
}

}  // namespace device
