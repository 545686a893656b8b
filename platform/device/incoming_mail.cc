/*
 * Translates a parsed mail message into an ImportPlan: lists of property values, recipients and
 * attachments, plus status bits that tell which kinds of body it holds. PlanImport chooses the
 * message class and then sorts each body by media type, charset and transfer encoding, setting the
 * status bit along with the property. PlanUnreadable makes the smaller plan for raw text that has
 * no parsed form. The functions share no state, so they can be called in any order.
 */
#include "platform/device/incoming_mail.h"

#include "platform/device/text_encoding.h"
#include "platform/mapi/msg_status.h"

namespace device {
namespace admin = mapi::admin;

namespace {

constexpr std::string_view kCustomContentClass = "urn:content-class:custom.";

// Only the presence of the header counts, in any case of letters; its value is not looked at.
bool HasHeader(const MailMessage& mail, std::string_view name) {
  for (const auto& header : mail.extraHeaders) {
    if (EqualsNoCase(header.first, name)) return true;
  }
  return false;
}

}  // namespace

// A suffix that is already a message class is kept, so IPM.Foo stays IPM.Foo, while foo becomes
// IPM.Note.Custom.foo. Any other content class, or an empty suffix, gives IPM.Note.
std::u16string MessageClassFor(std::string_view contentClass) {
  if (!StartsWithNoCase(contentClass, kCustomContentClass)) return u"IPM.Note";
  const std::string suffix(contentClass.substr(kCustomContentClass.size()));
  if (suffix.empty()) return u"IPM.Note";
  // The dot is part of the test so that a suffix such as IPMX is not taken for a class; it becomes
  // IPM.Note.Custom.IPMX.
  if (StartsWithNoCase(suffix, "IPM.") || EqualsNoCase(suffix, "IPM")) return Utf8ToUtf16(suffix);
  return u"IPM.Note.Custom." + Utf8ToUtf16(suffix);
}

// The prefix must stand at the very start and in capitals: "SM:1;CN=x" passes, "Re: SM:1;CN=x"
// does not. A subject shorter than three characters just fails the comparison.
bool IsTransportSubject(std::u16string_view subject) {
  return subject.substr(0, 3) == u"SM:" && subject.find(u";CN=") != std::u16string_view::npos;
}

ImportPlan PlanImport(const MailMessage& mail, std::string_view raw) {
  ImportPlan plan;
  plan.subject = Utf8ToUtf16(mail.subject);
  // A bounce names the recipients it failed; it is a report, not a note.
  const std::u16string messageClass = HasHeader(mail, "X-Failed-Recipients")
                                          ? u"REPORT.IPM.Note.NDR"
                                          : MessageClassFor(mail.contentClass);
  // Flags of 0 leave the read bit clear, so the message arrives unread.
  plan.envelope = {admin::Prop::Unicode(PR_SUBJECT_W, plan.subject),
                   admin::Prop::Unicode(PR_SENDER_EMAIL_ADDRESS_W, Utf8ToUtf16(mail.from)),
                   admin::Prop::Unicode(PR_MESSAGE_CLASS_W, messageClass),
                   admin::Prop::Long(PR_MESSAGE_FLAGS, 0)};
  if (!mail.contentClass.empty()) {
    plan.envelope.push_back(admin::Prop::Unicode(
        PR_CE_CONTENT_CLASS_LINE_W, u"Content-Class: " + Utf8ToUtf16(mail.contentClass)));
  }

  // At most one body of each kind is stored. A body of any type other than text/html counts as
  // plain, so the first of those takes the plain place.
  bool plain = false;
  bool html = false;
  for (const MailBody& body : mail.bodies) {
    // The first text of each kind is the body; further ones are alternatives already seen.
    if (body.mediaType == "text/html") {
      if (html) continue;
      html = true;
      plan.bodyStatus |= kMsgStatusHtmlBody;
      if (IsUtf16Charset(body.charset)) {
        plan.bodies.push_back(
            admin::Prop::Unicode(PR_BODY_HTML_W, DecodeCharset(body.content, body.charset)));
      } else {
        // The bytes go in undecoded, whatever the charset; only UTF-16 is converted, for the wide
        // property.
        plan.bodies.push_back(admin::Prop::String8(PR_BODY_HTML_A, body.content));
      }
      continue;
    }
    if (plain) continue;
    plain = true;
    plan.bodyStatus |= kMsgStatusPlainBody;
    if (IsUtf16Charset(body.charset)) {
      plan.bodies.push_back(
          admin::Prop::Unicode(PR_BODY_W, DecodeCharset(body.content, body.charset)));
    } else if (body.encoding == TransferEncoding::kQuotedPrintable) {
      // Kept as it came, so that a reader can decode the payload itself.
      plan.bodyStatus |= kMsgStatusRawMime;
      // This is the whole message, not just this body. The decoded text is stored next to it, and
      // both the plain and the raw status bits are set. UTF-16 bodies took the branch above, so
      // they never come here even when quoted-printable.
      plan.bodies.push_back(admin::Prop::Binary(PR_CE_MIME_TEXT, raw));
      plan.bodies.push_back(
          admin::Prop::Unicode(PR_BODY_W, DecodeCharset(body.content, body.charset)));
    } else {
      plan.bodies.push_back(admin::Prop::String8(PR_BODY_A, body.content));
    }
  }

  for (const std::string& address : mail.to) {
    plan.recipients.push_back({admin::Prop::Long(PR_RECIPIENT_TYPE, MAPI_TO),
                               admin::Prop::Unicode(PR_ADDRTYPE_W, u"SMTP"),
                               admin::Prop::Unicode(PR_EMAIL_ADDRESS_W, Utf8ToUtf16(address))});
  }
  for (const MailAttachment& attachment : mail.attachments) {
    admin::AttachmentSpec stored;
    stored.fileName = Utf8ToUtf16(attachment.fileName);
    // Copied by range, so zero bytes inside the content are kept.
    stored.data = std::vector<BYTE>(attachment.content.begin(), attachment.content.end());
    plan.attachments.push_back(std::move(stored));
  }
  return plan;
}

// The message is kept whole as raw text under an empty subject, with no recipients or attachments.
// Only the raw status bit is set, since no body could be told apart.
ImportPlan PlanUnreadable(std::string_view raw) {
  ImportPlan plan;
  plan.envelope = {admin::Prop::Unicode(PR_SUBJECT_W, u""),
                   admin::Prop::Unicode(PR_MESSAGE_CLASS_W, u"IPM.Note"),
                   admin::Prop::Long(PR_MESSAGE_FLAGS, 0)};
  plan.bodies = {admin::Prop::Binary(PR_CE_MIME_TEXT, raw)};
  plan.bodyStatus = kMsgStatusRawMime;
  return plan;
}

}  // namespace device
