/*
 * Writes small messages with WriteMime and checks the resulting text: header order, line breaks
 * inside header values, the transfer encoding chosen for a body, nested parts and boundaries. The
 * cases share one envelope and add only the bodies, attachments or headers they are about. Where
 * whole headers matter, the header section is first split into unfolded lines; elsewhere the raw
 * text is searched, so exact quoting and line ends count.
 */
#include "platform/device/mime_writer.h"

#include <gtest/gtest.h>

#include "platform/device/text_encoding.h"

namespace device {
namespace {

MailMessage Envelope() {
  MailMessage message;
  message.from = "device@localhost";
  message.to = {"echo@localhost"};
  message.subject = "SM:1;CN=sim;";
  message.messageId = "<1.1@localhost>";
  message.contentClass = "urn:content-class:custom.ServiceEmail";
  return message;
}

// The header section, one unfolded line each.
std::vector<std::string> HeaderLines(const std::string& mime) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < mime.size()) {
    const std::size_t end = mime.find("\r\n", pos);
    const std::string line = mime.substr(pos, end - pos);
    // The blank line ends the header section, so body text is never taken for a header.
    if (line.empty()) break;
    // A folded header continues on a line that starts with a space. The space is kept, so
    // "Subject: a" followed by " b" becomes "Subject: a b".
    if (line[0] == ' ' && !lines.empty()) {
      lines.back() += line;
    } else {
      lines.push_back(line);
    }
    pos = end + 2;
  }
  return lines;
}

TEST(MimeWriter, EnvelopeHeadersInOrder) {
  MailMessage message = Envelope();
  message.bodies.push_back({"text/plain", "utf-8", "hello", TransferEncoding::k8Bit});
  MimeWriteOptions options;
  options.date = 1798000000;  // 2026-12-22
  const std::string mime = WriteMime(message, options);
  // The whole list is compared, so an added, missing or moved header fails. The fixed date in the
  // options makes the Date line predictable.
  EXPECT_EQ(HeaderLines(mime),
            (std::vector<std::string>{
                "From: device@localhost", "To: echo@localhost", "Subject: SM:1;CN=sim;",
                "Date: " + FormatMailDate(1798000000), "Message-ID: <1.1@localhost>",
                "MIME-Version: 1.0", "Content-Class: urn:content-class:custom.ServiceEmail",
                "Content-Type: text/plain; charset=utf-8", "Content-Transfer-Encoding: 8bit"}));
  // The list above uses FormatMailDate on its expected side, so only a literal like this one
  // checks the format itself.
  EXPECT_EQ(FormatMailDate(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  // The text is the body, to its last byte.
  EXPECT_EQ(mime.substr(mime.size() - 9), "\r\n\r\nhello");
}

TEST(MimeWriter, HeaderValuesCannotInjectHeaders) {
  MailMessage message = Envelope();
  // A line break copied into the output as it stands would end the Subject and turn the rest into
  // a Bcc header of its own.
  message.subject = "SM:x\r\nBcc: victim@elsewhere";
  message.to = {"echo@localhost\r\nX-Evil: 1"};
  // An extra header of a name the writer makes itself would change the message's structure.
  message.extraHeaders = {
      {"Bad Name", "x"}, {"X-Good", "a\nb"}, {"content-type", "multipart/mixed; boundary=x"}};
  const std::vector<std::string> lines = HeaderLines(WriteMime(message));
  for (const std::string& line : lines) {
    // A reverse search from position 0 can match only at the start, so 0 would mean the line
    // begins with that name. The same text further along in a value is allowed.
    EXPECT_NE(line.rfind("Bcc:", 0), 0u);
    EXPECT_NE(line.rfind("X-Evil:", 0), 0u);
    EXPECT_NE(line.rfind("Bad Name:", 0), 0u);
  }
  // The line break becomes a space and the header is kept; only its value changes.
  EXPECT_NE(std::find(lines.begin(), lines.end(), "X-Good: a b"), lines.end());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            // The first 13 characters are exactly "Content-Type:". Case is ignored
                            // because the extra header was given in lower case.
                            return EqualsNoCase(line.substr(0, 13), "Content-Type:");
                          }),
            1);  // the body's own
}

TEST(MimeWriter, BodyEncodingFallsBackWhenTheTextDoesNotFit) {
  // Each row asks for one encoding and names the one that must be written. Text outside ASCII
  // rules out 7bit; a lone line feed, or a line of 999 bytes where mail allows 998, rules out
  // 8bit. UTF-16 text holds zero bytes and goes to base64, while a request that fits is left
  // alone.
  struct Case {
    MailBody body;
    std::string expected;
  } cases[] = {
      {{"text/plain", "utf-8", "plain", TransferEncoding::k7Bit}, "7bit"},
      {{"text/plain", "utf-8", "caf\xC3\xA9", TransferEncoding::k7Bit}, "quoted-printable"},
      {{"text/plain", "utf-8", "caf\xC3\xA9", TransferEncoding::k8Bit}, "8bit"},
      {{"text/plain", "utf-8", "lone\nfeed", TransferEncoding::k8Bit}, "quoted-printable"},
      {{"text/plain", "utf-8", std::string(999, 'a'), TransferEncoding::k8Bit}, "quoted-printable"},
      {{"text/plain", "utf-16le", std::string("h\0i\0", 4), TransferEncoding::k8Bit}, "base64"},
      {{"text/html", "utf-8", "<p>x</p>", TransferEncoding::kBase64}, "base64"},
  };
  for (const Case& c : cases) {
    MailMessage message = Envelope();
    message.bodies = {c.body};
    const std::string mime = WriteMime(message);
    // With the line end included, the expected name must be the whole value.
    EXPECT_NE(mime.find("Content-Transfer-Encoding: " + c.expected + "\r\n"), std::string::npos)
        << mime;
  }
}

TEST(MimeWriter, QuotedPrintableHeaderStandsAsTheLibrarySearchesIt) {
  MailMessage message = Envelope();
  // The marker is 34 characters long and starts after 60 others, so it would reach column 94, past
  // the 76 that a quoted-printable line may hold.
  const std::string marker = "#043f945bde8c4c49a0cbe15d35abf0a4#";
  message.bodies = {{"text/plain", "utf-8", std::string(60, 'p') + marker + "=x",
                     TransferEncoding::kQuotedPrintable}};
  MimeWriteOptions options;
  options.keepTogether = {marker};
  const std::string mime = WriteMime(message, options);
  const std::size_t header = mime.find("Content-Transfer-Encoding: quoted-printable");
  ASSERT_NE(header, std::string::npos);
  EXPECT_GT(mime.find(marker), header);
  // An equals sign introduces an escape in this encoding, so a literal one must be written as =3D.
  EXPECT_NE(mime.find("=3Dx"), std::string::npos);
}

TEST(MimeWriter, AttachmentsMakeAMixedMessage) {
  MailMessage message = Envelope();
  message.bodies = {{"text/plain", "utf-8", "text", TransferEncoding::k8Bit},
                    {"text/html", "utf-8", "<b>text</b>", TransferEncoding::k8Bit}};
  // The length is given because the data starts with a zero byte, at which a plain literal would
  // end.
  message.attachments = {{"message.dat", "application/octet-stream", std::string("\0\1\2", 3)},
                         {"r\xC3\xA9sum\xC3\xA9 \"1\".txt", "text/plain", "cv"}};
  const std::string mime = WriteMime(message);
  // The outer mixed part holds the attachments and an inner alternative part with the two bodies.
  // In a boundary the first number is the depth and the second a counter.
  EXPECT_NE(mime.find("Content-Type: multipart/mixed; boundary=\"=_tarnmail_0_0\""),
            std::string::npos);
  EXPECT_NE(mime.find("Content-Type: multipart/alternative; boundary=\"=_tarnmail_1_0\""),
            std::string::npos);
  EXPECT_NE(mime.find("Content-Disposition: attachment; filename=message.dat\r\n"),
            std::string::npos);
  // A name with accents, spaces or quotes takes the extended form: UTF-8 bytes in percent
  // notation, so é becomes %C3%A9 and a quote %22.
  EXPECT_NE(mime.find("filename*=UTF-8''r%C3%A9sum%C3%A9%20%221%22.txt"), std::string::npos);
  EXPECT_NE(mime.find("\r\nAAEC\r\n"), std::string::npos);  // the bytes 0, 1, 2 in base64
  EXPECT_NE(mime.find("--=_tarnmail_0_0--\r\n"), std::string::npos);
}

TEST(MimeWriter, BoundaryAvoidsTheContent) {
  MailMessage message = Envelope();
  message.bodies = {
      {"text/plain", "utf-8", "--=_tarnmail_0_0\r\n--=_tarnmail_0_1", TransferEncoding::k8Bit}};
  message.attachments = {{"a", "application/octet-stream", "x"}};
  const std::string mime = WriteMime(message);
  EXPECT_NE(mime.find("boundary=\"=_tarnmail_0_2\""), std::string::npos);
  // A longer number holds the shorter ones its digits begin with ("_34" holds "_3"); a
  // leading zero begins only 0; the prefix of another depth does not count.
  message.bodies[0].content =
      "--=_tarnmail_0_34 --=_tarnmail_0_2 --=_tarnmail_0_05 --=_tarnmail_1_4 --=_tarnmail_0_1";
  // Taken are 0 (from "_05"), 1, 2, 3 and 34 (both from "_34"), so 4 is the lowest free number.
  EXPECT_NE(WriteMime(message).find("boundary=\"=_tarnmail_0_4\""), std::string::npos);
  // Every number up to a thousand taken: the next one, found in one pass.
  std::string many;
  for (int i = 0; i <= 1000; ++i) many += "--=_tarnmail_0_" + std::to_string(i) + "\r\n";
  message.bodies[0].content = many;
  EXPECT_NE(WriteMime(message).find("boundary=\"=_tarnmail_0_1001\""), std::string::npos);
}

}  // namespace
}  // namespace device
