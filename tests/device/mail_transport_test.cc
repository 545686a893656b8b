// The device's transport: a submitted message leaves the Outbox as MIME and reaches its
// recipients; the far end answers, the device's own address delivers back, others bounce.
#include <gtest/gtest.h>

#include "platform/device/mime_reader.h"
#include "platform/device/text_encoding.h"
#include "platform/mapi/tags.h"
#include "tests/device/device_fixture.h"

namespace device_test {
namespace {

using device::MailMessage;

// Runs the fixture's device with its default mail system, and reads what that system put on the
// wire back into a MailMessage.
class TransportTest : public DeviceTest {
 protected:
  device::DeviceOptions Options() const override {
    device::DeviceOptions options;
    // Answers in 8bit UTF-8 are stored under PR_BODY_A, the property the tests below read. Another
    // form could land in a different one.
    options.answerForms = {device::BodyForm::k8Bit};
    return options;
  }

  // Waits for the record at index and parses it. A gtest ASSERT cannot be used in a function that
  // returns a value, so a missing record is reported with ADD_FAILURE and an empty message is
  // returned.
  MailMessage WireMessage(std::size_t index) {
    WaitFor([&] { return device_->Wire().size() > index; });
    // Wire() is copied once, so the size check and the access below see the same list.
    const std::vector<device::WireRecord> wire = device_->Wire();
    MailMessage mail;
    if (wire.size() <= index) {
      ADD_FAILURE() << "nothing on the wire";
      return mail;
    }
    std::string error;
    EXPECT_TRUE(device::ReadMime(wire[index].mime, &mail, &error)) << error;
    return mail;
  }
};

TEST_F(TransportTest, SubmittedMessageLeavesAsMime) {
  Outgoing mail;
  mail.subject = u"SM:caf\u00e9;CN=chan;";
  mail.body =
      u"before #043f945bde8c4c49a0cbe15d35abf0a4#payload \u20ac#160d219e19fc456d87b41d34e93ddd35#";
  mail.attachments = {{u"message.dat", std::string("\0\1\2\xff", 4)}, {u"second.bin", "2"}};
  ASSERT_EQ(Submit(mail), S_OK);
  // The comma operator runs WireMessage(0) first, just for its wait, and then takes the copy of
  // the wire.
  const std::vector<device::WireRecord> wire = (WireMessage(0), device_->Wire());
  const std::string& raw = wire[0].mime;
  // The leading CR LF ties the match to the start of a header line, so the same words inside
  // another value do not count.
  EXPECT_NE(raw.find("\r\nMIME-Version: 1.0\r\n"), std::string::npos);
  EXPECT_NE(raw.find("\r\nContent-Class: urn:content-class:custom.ServiceEmail\r\n"),
            std::string::npos);
  EXPECT_NE(raw.find("Content-Transfer-Encoding: base64"), std::string::npos);

  const MailMessage sent = WireMessage(0);
  EXPECT_EQ(sent.from, "device@localhost");
  EXPECT_EQ(sent.to, (std::vector<std::string>{"echo@localhost"}));
  EXPECT_EQ(sent.subject, "SM:caf\xC3\xA9;CN=chan;");
  EXPECT_FALSE(sent.date.empty());
  EXPECT_EQ(sent.messageId.front(), '<');
  EXPECT_EQ(sent.contentClass, "urn:content-class:custom.ServiceEmail");
  ASSERT_EQ(sent.bodies.size(), 1u);
  EXPECT_EQ(sent.bodies[0].charset, "utf-8");
  // The body was submitted as UTF-16 and left as UTF-8. Converting it back must give the same
  // text, euro sign and markers included.
  EXPECT_EQ(device::Utf8ToUtf16(sent.bodies[0].content), *mail.body);
  ASSERT_EQ(sent.attachments.size(), 2u);
  EXPECT_EQ(sent.attachments[0].fileName, "message.dat");
  // The length is given because the data begins with a zero byte, at which a plain literal would
  // end.
  EXPECT_EQ(sent.attachments[0].content, std::string("\0\1\2\xff", 4));
  EXPECT_EQ(sent.attachments[1].fileName, "second.bin");
}

TEST_F(TransportTest, DeleteAfterSendDecidesBetweenGoneAndSentItems) {
  for (const bool deleteAfterSend : {true, false}) {
    SCOPED_TRACE(deleteAfterSend);
    Outgoing mail;
    mail.subject = u"plain note";
    mail.body = u"x";
    mail.deleteAfterSend = deleteAfterSend;
    const std::size_t sentBefore = admin::Contents(Special(admin::Special::kSentItems)).size();
    // Read before Submit. Read afterwards, it could already include this message, and the wait for
    // a higher count would run out.
    const std::uint64_t done = device_->Stats().sent;
    ASSERT_EQ(Submit(mail), S_OK);
    ASSERT_TRUE(WaitFor([&] { return device_->Stats().sent > done; }));
    EXPECT_TRUE(admin::Contents(Special(admin::Special::kOutbox)).empty());
    const std::vector<ObjectId> sent = admin::Contents(Special(admin::Special::kSentItems));
    EXPECT_EQ(sent.size(), sentBefore + (deleteAfterSend ? 0 : 1));
    if (!deleteAfterSend) {
      // A missing flags property becomes -1, which has all bits set, so the test fails on it as it
      // does on a message still marked unsent.
      EXPECT_EQ(admin::GetLong(sent.back(), PR_MESSAGE_FLAGS).value_or(-1) & MSGFLAG_UNSENT, 0);
    }
  }
}

TEST_F(TransportTest, FarEndAnswersTransportMessagesOnly) {
  Outgoing plain;
  plain.subject = u"hello";
  plain.body = u"no answer expected";
  // Sent first, so that a wrong answer to it would come in ahead of the expected one and fail the
  // subject check.
  ASSERT_EQ(Submit(plain), S_OK);
  Outgoing transport;
  transport.subject = u"SM:2;CN=chan;";
  transport.body = u"#043f945bde8c4c49a0cbe15d35abf0a4#abc#160d219e19fc456d87b41d34e93ddd35#";
  transport.attachments = {{u"message.dat", "data"}};
  ASSERT_EQ(Submit(transport), S_OK);

  const std::vector<ObjectId> inbox = WaitForContents(Inbox(), 1);
  ASSERT_EQ(inbox.size(), 1u);
  const ObjectId answer = inbox[0];
  EXPECT_EQ(admin::GetUnicode(answer, PR_SUBJECT_W), u"SM:2;CN=chan;");
  EXPECT_EQ(admin::GetUnicode(answer, PR_MESSAGE_CLASS_W), u"IPM.Note.Custom.ServiceEmail");
  EXPECT_EQ(admin::GetUnicode(answer, PR_SENDER_EMAIL_ADDRESS_W), u"echo@localhost");
  EXPECT_EQ(StreamText(answer, PR_BODY_A), Utf8(*transport.body));
  ASSERT_EQ(admin::Attachments(answer).size(), 1u);
  EXPECT_EQ(StreamText(admin::Attachments(answer)[0], PR_ATTACH_DATA_BIN), "data");
  const device::DeviceStats stats = device_->Stats();
  // Both messages reach the far end, but only the one with a transport subject is answered, so the
  // counters differ by one.
  EXPECT_EQ(stats.farEndReceived, 2u);
  EXPECT_EQ(stats.farEndAnswered, 1u);
}

TEST_F(TransportTest, OwnAddressDeliversBackAndUnknownOnesBounce) {
  Outgoing mail;
  // The device's address appears twice, in different case, with a blank after one semicolon and a
  // semicolon at the end. Together these must give one copy, with one report for the unknown
  // address.
  mail.to = u"Device@LocalHost; nobody@nowhere;device@localhost;";
  mail.subject = u"SM:3;CN=self;";
  mail.body = u"to myself";
  ASSERT_EQ(Submit(mail), S_OK);
  const std::vector<ObjectId> inbox = WaitForContents(Inbox(), 2);
  ASSERT_EQ(inbox.size(), 2u) << "one copy for the device, one report";
  // The condition is false by design: the call just lets 1000 ms pass on the virtual clock, so
  // that a late second copy would show in the count below.
  WaitFor([] { return false; }, 1000);
  EXPECT_EQ(admin::Contents(Inbox()).size(), 2u);

  ObjectId own = admin::kNoObject;
  ObjectId report = admin::kNoObject;
  // The conditional picks the variable that is assigned to. If both messages were of the same
  // kind, the other variable would stay kNoObject and fail a check below.
  for (ObjectId message : inbox) {
    (admin::GetUnicode(message, PR_MESSAGE_CLASS_W) == u"REPORT.IPM.Note.NDR" ? report : own) =
        message;
  }
  ASSERT_NE(own, admin::kNoObject);
  ASSERT_NE(report, admin::kNoObject);
  EXPECT_EQ(admin::GetUnicode(own, PR_SENDER_EMAIL_ADDRESS_W), u"device@localhost");
  EXPECT_EQ(StreamText(own, PR_BODY_A), "to myself");
  EXPECT_EQ(admin::GetUnicode(report, PR_SUBJECT_W), u"Undeliverable: SM:3;CN=self;");
  EXPECT_EQ(admin::GetUnicode(report, PR_SENDER_EMAIL_ADDRESS_W), u"postmaster@localhost");
  const std::optional<std::string> text = StreamText(report, PR_BODY_A);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("<nobody@nowhere>"), std::string::npos);
  EXPECT_EQ(device_->Stats().nonDeliveryReports, 1u);
}

// The mail system takes messages up to a size, as they go on the wire; a larger one goes to
// none of its recipients and comes back to the sender as a non-delivery report that says why.
class SizeLimitTest : public TransportTest {
 protected:
  device::DeviceOptions Options() const override {
    // Starts from the parent's options to keep its answer form, and changes only the limit.
    device::DeviceOptions options = TransportTest::Options();
    options.maxMessageBytes = 8192;
    return options;
  }
  // The body text also serves as a search text: the bounce test looks for it in the wire records.
  static Outgoing WithAttachment(const std::u16string& subject, std::size_t bytes) {
    Outgoing mail;
    mail.to = u"device@localhost; echo@localhost";
    mail.subject = subject;
    mail.body = u"see the attachment";
    mail.attachments = {{u"message.dat", std::string(bytes, 'x')}};
    return mail;
  }
};

TEST_F(SizeLimitTest, ALargerMessageBouncesToTheSenderAndReachesNobody) {
  // The attachment alone fills the 8192 bytes, so the headers and the body put the message over
  // the limit whatever the encoding.
  ASSERT_EQ(Submit(WithAttachment(u"SM:big;CN=self;", 8192)), S_OK);
  const std::vector<ObjectId> inbox = WaitForContents(Inbox(), 1);
  // Lets 2000 ms of virtual time pass, so that a copy or an answer sent by mistake would have time
  // to arrive.
  WaitFor([] { return false; }, 2000);
  ASSERT_EQ(admin::Contents(Inbox()).size(), 1u) << "the report only";
  const ObjectId report = inbox[0];
  EXPECT_EQ(admin::GetUnicode(report, PR_MESSAGE_CLASS_W), u"REPORT.IPM.Note.NDR");
  EXPECT_EQ(admin::GetUnicode(report, PR_SUBJECT_W), u"Undeliverable: SM:big;CN=self;");
  const std::optional<std::string> text = StreamText(report, PR_BODY_A);
  ASSERT_TRUE(text);
  // Both recipients are named in a single report, since nonDeliveryReports below is 1.
  EXPECT_NE(text->find("<device@localhost>: message too large"), std::string::npos) << *text;
  EXPECT_NE(text->find("<echo@localhost>: message too large"), std::string::npos) << *text;
  EXPECT_NE(text->find("at most 8192"), std::string::npos) << *text;
  const device::DeviceStats stats = device_->Stats();
  EXPECT_EQ(stats.nonDeliveryReports, 1u);
  EXPECT_EQ(stats.unreadable, 0u);
  EXPECT_EQ(stats.farEndReceived, 0u);
  // Searches the records for the body text instead of asking for an empty wire, so other traffic
  // would not fail the test.
  for (const device::WireRecord& record : device_->Wire()) {
    EXPECT_EQ(record.mime.find("see the attachment"), std::string::npos) << "went on the wire";
  }
}

TEST_F(SizeLimitTest, AMessageWithinTheLimitIsDelivered) {
  // Base64 turns 2048 bytes into 2732 characters, which leaves ample room for headers and line
  // breaks below 8192.
  ASSERT_EQ(Submit(WithAttachment(u"SM:small;CN=self;", 2048)), S_OK);
  const std::vector<ObjectId> inbox = WaitForContents(Inbox(), 2);  // its copy and the answer
  ASSERT_EQ(inbox.size(), 2u);
  EXPECT_EQ(device_->Stats().nonDeliveryReports, 0u);
  EXPECT_EQ(device_->Stats().farEndReceived, 1u);
  // The far end answers under the subject it received, so this holds whichever of the two messages
  // comes first.
  EXPECT_EQ(admin::GetUnicode(inbox[0], PR_SUBJECT_W), u"SM:small;CN=self;");
}

// By default the limit is what the device's MIME reader reads: whatever the mail system takes
// can be stored readable.
TEST(SizeLimit, TheDefaultIsWhatTheReaderReads) {
  EXPECT_EQ(device::DeviceOptions{}.maxMessageBytes, device::MimeReadLimits{}.maxBytes);
  // 64 shifted left by 20 is 67108864 bytes, or 64 MiB.
  EXPECT_EQ(device::DeviceOptions{}.maxMessageBytes, std::size_t{64} << 20);
}

}  // namespace
}  // namespace device_test
