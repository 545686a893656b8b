/*
 * Checks how a received mail becomes store properties, without a device or a store.
 * MessageClassFor and IsTransportSubject are tested on bare strings. PlanImport is given a
 * MailMessage and its raw MIME, and returns a plan of envelope properties, body properties with
 * their status bits, and attachments. The table test goes through WriteMime and ReadMime first, so
 * the plan sees a message as the reader delivers it. The last test hands PlanImport a message
 * built by hand.
 */
#include "platform/device/incoming_mail.h"

#include <gtest/gtest.h>

#include "platform/device/mime_reader.h"
#include "platform/device/mime_writer.h"
#include "platform/device/text_encoding.h"
#include "platform/mapi/msg_status.h"

namespace device {
namespace {

namespace admin = mapi::admin;

// The prefix is matched without regard to case, and what follows it keeps its case. A suffix that
// is itself IPM.Note is not put behind IPM.Note a second time, and an empty suffix, another class
// or no class falls back to IPM.Note.
TEST(IncomingMail, ContentClassGivesTheMessageClass) {
  struct Case {
    const char* contentClass;
    std::u16string expected;
  } cases[] = {
      {"urn:content-class:custom.ServiceEmail", u"IPM.Note.Custom.ServiceEmail"},
      {"URN:Content-Class:Custom.ServiceEmail", u"IPM.Note.Custom.ServiceEmail"},
      {"urn:content-class:custom.IPM.Note", u"IPM.Note"},
      {"urn:content-class:custom.", u"IPM.Note"},
      {"urn:content-class:voice", u"IPM.Note"},
      {"", u"IPM.Note"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MessageClassFor(c.contentClass), c.expected) << c.contentClass;
}

// The subject must begin with "SM:" in capitals, so a reply prefix disqualifies it, and the prefix
// without a key part is not enough.
TEST(IncomingMail, TransportSubjects) {
  EXPECT_TRUE(IsTransportSubject(u"SM:1;CN=key;"));
  EXPECT_FALSE(IsTransportSubject(u"RE: SM:1;CN=key;"));
  EXPECT_FALSE(IsTransportSubject(u"SM:no key"));
  EXPECT_FALSE(IsTransportSubject(u"sm:1;CN=key;"));
}

// Returns the first property with the tag, or null. The pointer leads into the caller's vector, so
// it holds only while that vector is alive and unchanged.
const admin::Prop* Find(const std::vector<admin::Prop>& props, ULONG tag) {
  for (const admin::Prop& prop : props) {
    if (prop.tag == tag) return &prop;
  }
  return nullptr;
}

// The text of a property; "(missing)" when there is none.
std::u16string TextOf(const std::vector<admin::Prop>& props, ULONG tag) {
  const admin::Prop* prop = Find(props, tag);
  return prop != nullptr ? prop->text : u"(missing)";
}

// Each shape of text maps to its own body property and status bit.
TEST(IncomingMail, BodiesMapToPropertiesAndStatusBits) {
  struct Case {
    MailBody body;
    std::vector<ULONG> tags;
    ULONG status;
  } cases[] = {
      {{"text/plain", "utf-8", "t\xC3\xA9", TransferEncoding::k8Bit},
       {PR_BODY_A},
       kMsgStatusPlainBody},
      {{"text/plain", "utf-8", "t\xC3\xA9", TransferEncoding::kBase64},
       {PR_BODY_A},
       kMsgStatusPlainBody},
      {{"text/plain", "utf-16le", std::string("t\0\xE9\0", 4), TransferEncoding::kBase64},
       {PR_BODY_W},
       kMsgStatusPlainBody},
      {{"text/plain", "utf-8", "t\xC3\xA9", TransferEncoding::kQuotedPrintable},
       {PR_CE_MIME_TEXT, PR_BODY_W},
       kMsgStatusRawMime | kMsgStatusPlainBody},
      {{"text/html", "utf-8", "<p>x</p>", TransferEncoding::k8Bit},
       {PR_BODY_HTML_A},
       kMsgStatusHtmlBody},
      {{"text/html", "utf-16le", std::string("<\0p\0>\0", 6), TransferEncoding::kBase64},
       {PR_BODY_HTML_W},
       kMsgStatusHtmlBody},
  };
  for (const Case& c : cases) {
    MailMessage mail;
    mail.from = "echo@localhost";
    mail.subject = "SM:1;CN=k;";
    mail.contentClass = "urn:content-class:custom.ServiceEmail";
    mail.bodies = {c.body};
    // Writing and reading back lets the transfer encoding reach PlanImport, which needs it: the
    // same UTF-8 text gives PR_BODY_A as 8bit or base64, but PR_CE_MIME_TEXT and PR_BODY_W as
    // quoted-printable.
    const std::string raw = WriteMime(mail);
    MailMessage read;
    ASSERT_TRUE(ReadMime(raw, &read, nullptr));
    const ImportPlan plan = PlanImport(read, raw);
    EXPECT_EQ(plan.bodyStatus, c.status);
    // Stops here on a wrong count, since the loop below indexes both lists with the same i.
    ASSERT_EQ(plan.bodies.size(), c.tags.size());
    for (std::size_t i = 0; i < c.tags.size(); ++i) EXPECT_EQ(plan.bodies[i].tag, c.tags[i]);
    // Two rows have a wide body, one from UTF-8 bytes C3 A9 and one from UTF-16LE bytes E9 00.
    // Both must end as the single character U+00E9.
    if (const admin::Prop* wide = Find(plan.bodies, PR_BODY_W)) {
      EXPECT_EQ(wide->text, u"t\u00e9");
    }
    // The property holds the whole message with its headers, not just the encoded body.
    if (const admin::Prop* mime = Find(plan.bodies, PR_CE_MIME_TEXT)) {
      EXPECT_EQ(mime->AsString8(), raw);
    }
    EXPECT_EQ(TextOf(plan.envelope, PR_MESSAGE_CLASS_W), u"IPM.Note.Custom.ServiceEmail");
    EXPECT_EQ(TextOf(plan.envelope, PR_SENDER_EMAIL_ADDRESS_W), u"echo@localhost");
    EXPECT_EQ(TextOf(plan.envelope, PR_CE_CONTENT_CLASS_LINE_W),
              u"Content-Class: urn:content-class:custom.ServiceEmail");
  }
}

TEST(IncomingMail, PlainAndHtmlTogetherSetBothBits) {
  MailMessage mail;
  // The third body repeats a type already taken, so the plan keeps two bodies out of three.
  mail.bodies = {{"text/plain", "utf-8", "a", TransferEncoding::k8Bit},
                 {"text/html", "utf-8", "<b>a</b>", TransferEncoding::k8Bit},
                 {"text/plain", "utf-8", "ignored", TransferEncoding::k8Bit}};
  mail.attachments = {{"message.dat", "application/octet-stream", "p"}};
  const ImportPlan plan = PlanImport(mail, "");
  EXPECT_EQ(plan.bodyStatus, kMsgStatusPlainBody | kMsgStatusHtmlBody);
  EXPECT_EQ(plan.bodies.size(), 2u);
  ASSERT_EQ(plan.attachments.size(), 1u);
  EXPECT_EQ(plan.attachments[0].fileName, u"message.dat");
  EXPECT_EQ(plan.attachments[0].data, (std::vector<BYTE>{'p'}));
  // Without a content class the line property is left out altogether, not stored empty.
  EXPECT_EQ(Find(plan.envelope, PR_CE_CONTENT_CLASS_LINE_W), nullptr);
  EXPECT_EQ(TextOf(plan.envelope, PR_MESSAGE_CLASS_W), u"IPM.Note");
}

}  // namespace
}  // namespace device
