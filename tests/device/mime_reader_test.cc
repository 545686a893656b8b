/*
 * Checks ReadMime against mail that WriteMime produced, against handwritten mail in forms other
 * programs send, and against broken, oversized and random input. The round-trip tests build a
 * MailMessage, write it, read it back and compare, so they fail when reader and writer stop
 * agreeing. Accepted mail must also be readable once rewritten, which ties the reader's limits to
 * the kWritten constants. A refusal shows as a false return with an error text. The last tests run
 * reader and writer on several threads at once and parse address lists directly.
 */
#include "platform/device/mime_reader.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "platform/device/mime_writer.h"
#include "tests/ce/test_thread.h"

namespace device {
namespace {

// A refused read is recorded as a failure with its error text but does not stop the test, so the
// caller still gets a message back. A test that indexes bodies or attachments should therefore
// assert their number first.
MailMessage Read(std::string_view raw) {
  MailMessage message;
  std::string error;
  EXPECT_TRUE(ReadMime(raw, &message, &error)) << error;
  return message;
}

// Fills the headers and leaves bodies and attachments empty for the caller to set. The subject
// holds a two-byte UTF-8 letter and semicolons, and there are two recipients, so a round trip
// exercises header encoding and address lists too.
MailMessage Sample() {
  MailMessage message;
  message.from = "device@localhost";
  message.to = {"echo@localhost", "other@localhost"};
  message.subject = "SM:caf\xC3\xA9;CN=sim;";
  message.date = "Tue, 22 Dec 2026 14:36:42 +0000";
  message.messageId = "<7.1@localhost>";
  message.contentClass = "urn:content-class:custom.ServiceEmail";
  message.extraHeaders = {{"X-Mailer", "tarnmail device"}};
  return message;
}

// Transfer encodings are left out of the comparison; ReportsTheTransferEncodingOfEachBody looks at
// them. The size checks are ASSERTs because the loops index both vectors with one counter. A
// failed ASSERT returns from this function alone, not from the test, and needs the return type to
// be void.
void ExpectSame(const MailMessage& read, const MailMessage& written) {
  EXPECT_EQ(read.from, written.from);
  EXPECT_EQ(read.to, written.to);
  EXPECT_EQ(read.subject, written.subject);
  EXPECT_EQ(read.date, written.date);
  EXPECT_EQ(read.messageId, written.messageId);
  EXPECT_EQ(read.contentClass, written.contentClass);
  EXPECT_EQ(read.extraHeaders, written.extraHeaders);
  ASSERT_EQ(read.bodies.size(), written.bodies.size());
  for (std::size_t i = 0; i < read.bodies.size(); ++i) {
    EXPECT_EQ(read.bodies[i].mediaType, written.bodies[i].mediaType);
    EXPECT_EQ(read.bodies[i].charset, written.bodies[i].charset);
    EXPECT_EQ(read.bodies[i].content, written.bodies[i].content) << i;
  }
  ASSERT_EQ(read.attachments.size(), written.attachments.size());
  for (std::size_t i = 0; i < read.attachments.size(); ++i) {
    EXPECT_EQ(read.attachments[i].fileName, written.attachments[i].fileName);
    EXPECT_EQ(read.attachments[i].mediaType, written.attachments[i].mediaType);
    EXPECT_EQ(read.attachments[i].content, written.attachments[i].content) << i;
  }
}

// 37 is odd, so i * 37 modulo 256 runs through all 256 byte values before it repeats: 0, 37, 74
// and so on, with 259 wrapping to 3 at i = 7. The result holds NUL, CR, LF and bytes above 127,
// which handling as text would damage.
std::string Binary() {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>((i * 37) % 256);
  return bytes;
}

TEST(MimeReader, ReadsBackWhatTheWriterWrote) {
  const std::string marker = "#043f945bde8c4c49a0cbe15d35abf0a4#";
  // Strings with a NUL inside are built with an explicit length, since a bare literal would end at
  // the first NUL. In the long quoted-printable text each of the 300 equals signs is written as
  // =3D, 900 characters against the 76 a line may have, so soft line breaks must go in and come
  // out again.
  const std::vector<std::vector<MailBody>> bodySets = {
      {},
      {{"text/plain", "utf-8", "one line", TransferEncoding::k8Bit}},
      {{"text/plain", "utf-8", "line\r\nline\r\n", TransferEncoding::k7Bit}},
      {{"text/plain", "utf-8", marker + std::string(300, '=') + "\xC3\xA9",
        TransferEncoding::kQuotedPrintable}},
      {{"text/plain", "utf-16le", std::string("h\0\xE9\0", 4), TransferEncoding::kBase64}},
      {{"text/plain", "utf-8", "both", TransferEncoding::k8Bit},
       {"text/html", "utf-8", "<p>both</p>", TransferEncoding::kQuotedPrintable}},
      {{"text/plain", "utf-8", std::string("nul\0and\nfeeds\r", 14), TransferEncoding::k8Bit}},
  };
  // Covers an attachment without content, which must not vanish, and a file name with quotes, a
  // blank and a non-ASCII letter. The text/plain one must come back as an attachment, not as
  // another body.
  const std::vector<std::vector<MailAttachment>> attachmentSets = {
      {},
      {{"message.dat", "application/octet-stream", Binary()}},
      {{"message.dat", "application/octet-stream", ""},
       {"n\xC3\xA4me \"q\".txt", "text/plain", "note"}},
  };
  // Pairs every body set with every attachment set, 7 times 3 messages; the trace names the pair
  // that failed.
  for (std::size_t b = 0; b < bodySets.size(); ++b) {
    for (std::size_t a = 0; a < attachmentSets.size(); ++a) {
      SCOPED_TRACE("bodies " + std::to_string(b) + ", attachments " + std::to_string(a));
      MailMessage message = Sample();
      message.bodies = bodySets[b];
      message.attachments = attachmentSets[a];
      const std::string mime = WriteMime(message);
      MailMessage read = Read(mime);
      if (message.bodies.empty() && message.attachments.empty()) {
        // A message without text still reads as one empty text.
        ASSERT_EQ(read.bodies.size(), 1u);
        EXPECT_EQ(read.bodies[0].content, "");
        // Nothing was written as a body, so the empty text is dropped here; otherwise the size
        // check in ExpectSame would compare 1 with 0.
        read.bodies.clear();
      }
      ExpectSame(read, message);
    }
  }
}

TEST(MimeReader, ReportsTheTransferEncodingOfEachBody) {
  MailMessage message = Sample();
  message.bodies = {{"text/plain", "utf-8", "x", TransferEncoding::kQuotedPrintable}};
  // Content comes back decoded, so the encoding field is what still tells how the text travelled.
  EXPECT_EQ(Read(WriteMime(message)).bodies[0].encoding, TransferEncoding::kQuotedPrintable);
  message.bodies[0].encoding = TransferEncoding::k8Bit;
  EXPECT_EQ(Read(WriteMime(message)).bodies[0].encoding, TransferEncoding::k8Bit);
}

TEST(MimeReader, ReadsMailFromElsewhere) {
  // Lines end in a bare LF throughout. The second delimiter has trailing blanks, header names and
  // the transfer encoding vary in case, and there is text before the first delimiter and after the
  // closing one, none of which may show up in a body or attachment.
  const std::string raw =
      "Received: from far away\n"
      "From: \"Echo, the far end\" <Echo@LocalHost> (automaton)\n"
      "To: Device <device@localhost>, group: a@x, b@y;\n"
      "Subject: =?ISO-8859-1?Q?SM:caf=E9?=\n"
      "  =?UTF-8?B?O0NOPXNpbTs=?=\n"
      "content-type: Multipart/Mixed;\n"
      "  boundary=\"outer\"\n"
      "\n"
      "preamble\n"
      "--outer\n"
      "Content-Type: text/plain; charset=iso-8859-1\n"
      "Content-Transfer-Encoding: quoted-printable\n"
      "\n"
      "caf=E9 =\n"
      "au lait\n"
      "--outer  \n"
      "Content-Type: application/pdf; name*0=\"part\"; name*1=\"ed.pdf\"\n"
      "Content-Transfer-Encoding: BASE64\n"
      "\n"
      "Zm9v\n"
      "YmFy\n"
      "--outer\n"
      "Content-Type: image/png\n"
      "Content-Disposition: inline; filename*=iso-8859-1''%E9t%E9.png\n"
      "\n"
      "raw\n"
      "--outer--\n"
      "epilogue\n";
  const MailMessage message = Read(raw);
  // The display name contains a comma inside quotes, which must not split the address, and the
  // trailing comment is dropped. The address keeps its upper and lower case.
  EXPECT_EQ(message.from, "Echo@LocalHost");
  // A group adds its members and not its own name, so group: a@x, b@y; gives two entries.
  EXPECT_EQ(message.to, (std::vector<std::string>{"device@localhost", "a@x", "b@y"}));
  // The subject is two encoded words in different charsets, folded over two lines. Each is
  // converted to UTF-8 on its own, and the blanks between them disappear.
  EXPECT_EQ(message.subject, "SM:caf\xC3\xA9;CN=sim;");
  EXPECT_EQ(message.extraHeaders,
            (std::vector<std::pair<std::string, std::string>>{{"Received", "from far away"}}));
  ASSERT_EQ(message.bodies.size(), 1u);
  EXPECT_EQ(message.bodies[0].charset, "iso-8859-1");
  // The equals sign at the line end is a soft break, so the two lines join. The line end before
  // the next delimiter belongs to the delimiter and not to the text. E9 stays one byte because the
  // body keeps its iso-8859-1 charset.
  EXPECT_EQ(message.bodies[0].content, "caf\xE9 au lait");
  ASSERT_EQ(message.attachments.size(), 2u);
  // The name arrives in numbered pieces, name*0 and name*1, which are joined in order: part and
  // ed.pdf.
  EXPECT_EQ(message.attachments[0].fileName, "parted.pdf");
  EXPECT_EQ(message.attachments[0].mediaType, "application/pdf");
  EXPECT_EQ(message.attachments[0].content, "foobar");
  // File names end up in UTF-8 whatever charset the parameter declares: %E9 in iso-8859-1 becomes
  // C3 A9. The part is marked inline and still counts as an attachment.
  EXPECT_EQ(message.attachments[1].fileName, "\xC3\xA9t\xC3\xA9.png");
  EXPECT_EQ(message.attachments[1].content, "raw");
}

// Text in a charset the device does not read itself arrives as UTF-8; the charsets it reads
// (text_encoding.h) stay as they came, and so does one that no converter knows.
TEST(MimeReader, ReadsTextInOtherCharsetsAsUtf8) {
  const struct {
    const char* charset;
    // A std::string and not a char pointer, because the utf-16le case holds NUL bytes.
    std::string content;
    const char* readCharset;
    std::string readContent;
  } cases[] = {
      {"windows-1252", "caf\xE9 \x80", "utf-8", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"KOI8-R", "\xF0\xD2\xC9\xD7\xC5\xD4", "utf-8",
       "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"iso-2022-jp", "\x1B$BF|K\\\x1B(B", "utf-8", "\xE6\x97\xA5\xE6\x9C\xAC"},
      {"iso-8859-1", "caf\xE9", "iso-8859-1", "caf\xE9"},
      {"utf-16le", std::string("h\0i\0", 4), "utf-16le", std::string("h\0i\0", 4)},
      {"x-no-such-charset", "caf\xE9", "x-no-such-charset", "caf\xE9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charset);
    const MailMessage message = Read("Content-Type: text/plain; charset=" + std::string(c.charset) +
                                     "\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + c.content);
    ASSERT_EQ(message.bodies.size(), 1u);
    // Charset and content have to change together. In the windows-1252 case the byte 80 becomes
    // the three bytes E2 82 AC and the charset becomes utf-8; with the old charset left in place,
    // a caller would decode the text wrongly.
    EXPECT_EQ(message.bodies[0].charset, c.readCharset);
    EXPECT_EQ(message.bodies[0].content, c.readContent);
  }
}

// Several encoded words in a row, each with its own base64 padding, as many clients split a
// long subject or name: every word's text is kept (GMime's own decoder drops the words after
// a padded one).
TEST(MimeReader, KeepsEveryWordOfASplitSubjectAndName) {
  const MailMessage message = Read(
      "Subject: =?UTF-8?B?w6l0w6k=?= =?UTF-8?B?IMOg?= =?UTF-8?Q?_Paris?=\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: application/pdf; name=\"=?UTF-8?B?w6l0w6k=?=.pdf\"\r\n"
      "Content-Transfer-Encoding: base64\r\n\r\nZm9v\r\n--b--\r\n");
  // Blanks between encoded words are dropped, so the spaces in the result come from inside the
  // words: the second one starts with an encoded space, and the underscore in the Q word stands
  // for one.
  EXPECT_EQ(message.subject, "\xC3\xA9t\xC3\xA9 \xC3\xA0 Paris");
  ASSERT_EQ(message.attachments.size(), 1u);
  // An encoded word inside a quoted parameter is decoded as well, and the plain .pdf after it
  // stays attached.
  EXPECT_EQ(message.attachments[0].fileName, "\xC3\xA9t\xC3\xA9.pdf");
}

// The header section as the reader has always read it: the Content-* headers after the others
// whatever their place, the addresses of every From and To header (what can be read of a list
// that cannot be read whole), encoded words in names, folded values, and a first line that is
// not a header (an mbox "From " line) passed over.
TEST(MimeReader, ReadsTheHeaderSection) {
  const struct {
    const char* name;
    std::string raw;
    // The first address found in the From headers: s@t, u@v followed by a second header with w@x
    // gives s@t. In the encoded name, =2C is a comma, so the list has to be split before names are
    // decoded, or the name would break in two.
    std::string from;
    std::vector<std::string> to;
    // The blank between two encoded words goes, the one between an encoded word and plain text
    // stays, and the end is trimmed: words a and b followed by c=d give ab c=d.
    std::string subject;
    // Order matters in this comparison, and names keep the case they came in. Unfolding removes
    // the line break but not the tab after it, hence one, tab, two.
    std::vector<std::pair<std::string, std::string>> extras;
  } cases[] = {
      {"content headers last",
       "Content-X: 1\r\nX-A: 2\r\ncontent-y: 3\r\nX-B: 4\r\n\r\nx",
       "",
       {},
       "",
       {{"X-A", "2"}, {"X-B", "4"}, {"Content-X", "1"}, {"content-y", "3"}}},
      {"every address header",
       "To: a@b\r\nFrom: s@t, u@v\r\nto: c@d,\r\n e@f\r\nFrom: w@x\r\n\r\nx",
       "s@t",
       {"a@b", "c@d", "e@f"},
       "",
       {}},
      {"comma in an encoded name",
       "From: =?utf-8?q?a=2C_b?= <q@r>\r\nTo: \"Q, R\" <x@y>\r\n\r\nx",
       "q@r",
       {"x@y"},
       "",
       {}},
      {"list read in part", "To: x@y.z,( \"Q, R\" <q@r.s\n\r\n\r\nx", "", {"x@y.z"}, "", {}},
      {"mbox From line",
       "From a@b Mon Jan  1 00:00:00 2026\r\nSubject: s\r\nX-A: 1\r\n\r\nx",
       "",
       {},
       "s",
       {{"X-A", "1"}}},
      {"From header with a blank before its colon",
       "From : s@t\r\nX-A: 1\r\n\r\nx",
       "s@t",
       {},
       "",
       {{"X-A", "1"}}},
      {"folded and padded values",
       "Subject: =?utf-8?q?a?=\r\n =?utf-8?q?b?= c=d \r\nX-A:  one\r\n\ttwo \r\n\r\nx",
       "",
       {},
       "ab c=d",
       {{"X-A", "one\ttwo"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MailMessage message = Read(c.raw);
    EXPECT_EQ(message.from, c.from);
    EXPECT_EQ(message.to, c.to);
    EXPECT_EQ(message.subject, c.subject);
    EXPECT_EQ(message.extraHeaders, c.extras);
  }
}

TEST(MimeReader, ToleratesBrokenStructure) {
  // Every case must be accepted, since Read fails the test on a refusal. The counts show where the
  // content went: a multipart without a boundary is kept as one attachment, one whose boundary
  // never occurs yields neither body nor attachment, and empty input yields one body.
  struct Case {
    const char* name;
    std::string raw;
    std::size_t bodies;
    std::size_t attachments;
  } cases[] = {
      {"no header section end", "Subject: x\r\nFrom: a@b", 1, 0},
      {"no headers at all", "\r\nbody", 1, 0},
      {"multipart without boundary", "Content-Type: multipart/mixed\r\n\r\n--x\r\n\r\na", 0, 1},
      {"boundary never used", "Content-Type: multipart/mixed; boundary=b\r\n\r\ntext", 0, 0},
      {"no closing delimiter", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nopen",
       1, 0},
      {"unterminated quote", "Content-Type: text/plain; charset=\"utf-8\r\n\r\nx", 1, 0},
      {"parameter without value", "Content-Type: text/plain; charset\r\n\r\nx", 1, 0},
      {"empty input", "", 1, 0},
      {"continuation first", " folded\r\n\r\nx", 1, 0},
      {"bad continuation number", "Content-Type: text/plain; name*x=\"a\"\r\n\r\nx", 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MailMessage message = Read(c.raw);
    EXPECT_EQ(message.bodies.size(), c.bodies);
    EXPECT_EQ(message.attachments.size(), c.attachments);
  }
}

TEST(MimeReader, LimitsEndTheRead) {
  MimeReadLimits limits;
  // The mail below has 21 bytes, so it is over this limit whatever its headers say.
  limits.maxBytes = 10;
  MailMessage message;
  std::string error;
  EXPECT_FALSE(ReadMime("Subject: too long\r\n\r\n", &message, &error, limits));
  EXPECT_NE(error.find("larger"), std::string::npos);

  std::string headers;
  for (int i = 0; i < 2000; ++i) headers += "X-" + std::to_string(i) + ": v\r\n";
  EXPECT_FALSE(ReadMime(headers + "\r\n", &message, &error));
  EXPECT_EQ(error, "too many header lines");
  // A refusal must not hand out the headers seen so far.
  EXPECT_TRUE(message.extraHeaders.empty());
  // Counted before parsing: folded lines are not headers, nor is what follows the section.
  MimeReadLimits few;
  // The reader keeps kWrittenHeaderLines free for a rewrite, so this leaves room for exactly the
  // two headers X-A and X-B below. The refusals need twelve lines to be more than this limit,
  // which holds while kWrittenHeaderLines is below ten; if it grows, the loops must grow too.
  few.maxHeaders = kWrittenHeaderLines + 2;
  std::string lines;
  for (int i = 0; i < 12; ++i) lines += "X-" + std::to_string(i) + ": v\r\n";
  std::string folded;
  for (int i = 0; i < 12; ++i) folded += " more\r\n";
  EXPECT_TRUE(ReadMime("X-A: 1\r\n" + folded + "X-B: 2\r\n\r\n" + lines, &message, &error, few))
      << error;
  EXPECT_FALSE(ReadMime(lines + "\r\n", &message, &error, few));
  EXPECT_EQ(error, "too many header lines");
  // Lines that are no headers between them are passed over, as GMime does; a first line that
  // is none, or a word that the input ends in, makes the mail text.
  std::string mixed;
  for (int i = 0; i < 12; ++i) mixed += "X-" + std::to_string(i) + ": v\r\nnot a header\r\n";
  EXPECT_FALSE(ReadMime(mixed + "\r\n", &message, &error, few));
  EXPECT_EQ(error, "too many header lines");
  // With no empty line after them, the last line decides, as GMime reads it.
  for (const std::string& open : {lines, lines + "X-Z: 1", lines + "not a header"}) {
    EXPECT_FALSE(ReadMime(open, &message, &error, few));
    EXPECT_EQ(error, "too many header lines");
  }
  for (const std::string& text : {"not a header\r\n" + lines + "\r\nbody", lines + "body"}) {
    ASSERT_TRUE(ReadMime(text, &message, &error, few)) << error;
    // The same message object serves all reads in this test, so this also shows that no header of
    // an earlier read is left in it.
    EXPECT_TRUE(message.extraHeaders.empty());
  }

  std::string parts = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
  // The delimiter is never closed, so the limit has to stop the read while parts are still being
  // opened.
  for (int i = 0; i < 2000; ++i) parts += "--b\r\n\r\nx\r\n";
  EXPECT_FALSE(ReadMime(parts, &message, &error));
  EXPECT_EQ(error, "too many parts");
}

// What the reader accepts, the writer can write back within the same limits: a message at
// the reader's own limits is refused when its rewrite would not be read again.
TEST(MimeReader, AcceptsOnlyWhatReadsAgainOnceWritten) {
  // Builds mail with n extra headers and a short text, to land exactly on the header limit or one
  // above it.
  const auto extras = [](std::size_t n) {
    std::string raw;
    for (std::size_t i = 0; i < n; ++i) raw += "X-" + std::to_string(i) + ": v\r\n";
    return raw + "\r\nbody";
  };
  // Builds one multipart with n leaves. The type a/b is not text, so the leaves come back as
  // attachments.
  const auto leaves = [](std::size_t n) {
    std::string raw = "Content-Type: multipart/mixed; boundary=b\r\n\r\n";
    for (std::size_t i = 0; i < n; ++i) raw += "--b\r\nContent-Type: a/b\r\n\r\nx\r\n";
    return raw + "--b--\r\n";
  };
  const MimeReadLimits limits;
  // Both limits are tried at the last accepted value and one above. For parts, the accepted leaves
  // and kWrittenWrappers add up to exactly maxParts. The longer error texts show that the refusal
  // comes from the check on the rewrite, not from the plain limits tested in LimitsEndTheRead.
  const struct {
    std::string raw;
    bool accepted;
    const char* error;
  } cases[] = {
      {extras(limits.maxHeaders - kWrittenHeaderLines), true, ""},
      {extras(limits.maxHeaders - kWrittenHeaderLines + 1), false,
       "too many header lines to write the message again"},
      // The multipart itself counts as one part.
      {leaves(limits.maxParts - kWrittenWrappers), true, ""},
      {leaves(limits.maxParts - kWrittenWrappers + 1), false,
       "too many parts to write the message again"},
  };
  for (const auto& c : cases) {
    MailMessage message;
    std::string error;
    ASSERT_EQ(ReadMime(c.raw, &message, &error), c.accepted) << error;
    // Accepted mail must leave the error empty.
    EXPECT_EQ(error, c.error);
    if (!c.accepted) continue;
    MailMessage again;
    EXPECT_TRUE(ReadMime(WriteMime(message), &again, &error)) << error;
  }
}

// Each level opens a delimiter and the next level's Content-Type becomes the header of the part
// behind it; no delimiter is ever closed. The last line break ends an empty header section, so
// innermost is plain text by default. A type may begin with a line break and a blank, which gives
// a folded header.
std::string Nested(int levels, std::string_view type = "multipart/mixed") {
  std::string raw;
  for (int i = 0; i < levels; ++i) {
    raw += "Content-Type: " + std::string(type) + "; boundary=b" + std::to_string(i) +
           "\r\n\r\n--b" + std::to_string(i) + "\r\n";
  }
  return raw + "\r\ninnermost";
}

TEST(MimeReader, DeepNestingIsKeptAsData) {
  const MimeReadLimits limits;
  // As many multiparts as the count limit allows, so the mail is not refused, yet deeper than the
  // default maxDepth. The test needs maxMultiparts to stay above maxDepth.
  const std::string raw = Nested(static_cast<int>(limits.maxMultiparts));
  MailMessage message;
  std::string error;
  ASSERT_TRUE(ReadMime(raw, &message, &error)) << error;
  ASSERT_EQ(message.attachments.size(), 1u);
  EXPECT_EQ(message.attachments[0].mediaType, "multipart/mixed");
  EXPECT_TRUE(message.bodies.empty());
  // Written again, the data travels as data (a multipart in base64 is no multipart).
  MailMessage again;
  ASSERT_TRUE(ReadMime(WriteMime(message), &again, &error)) << error;
  ASSERT_EQ(again.attachments.size(), 1u);
  EXPECT_EQ(again.attachments[0].mediaType, "application/octet-stream");
  EXPECT_EQ(again.attachments[0].content, message.attachments[0].content);
  // Down to the depth limit the parts are read, to the innermost text.
  MimeReadLimits shallow;
  shallow.maxDepth = 3;
  ASSERT_TRUE(ReadMime(Nested(3), &message, &error, shallow)) << error;
  ASSERT_EQ(message.bodies.size(), 1u);
  EXPECT_EQ(message.bodies[0].content, "innermost");
  // With a depth limit of 3 the fourth multipart is kept whole as an attachment, so its text is
  // not reached.
  ASSERT_TRUE(ReadMime(Nested(4), &message, &error, shallow)) << error;
  // The read before left one body in this message, so an empty list also shows that a new read
  // replaces the old result.
  EXPECT_TRUE(message.bodies.empty());
  EXPECT_EQ(message.attachments.size(), 1u);
}

// Mail with more multipart declarations than the limit is refused before it is parsed,
// folded or not, in any case of the header name; other lines that mention a multipart do not
// count.
TEST(MimeReader, RefusesMoreMultipartsThanItReads) {
  const MimeReadLimits limits;
  const int most = static_cast<int>(limits.maxMultiparts);
  MailMessage message;
  std::string error;
  EXPECT_FALSE(ReadMime(Nested(most + 1), &message, &error));
  EXPECT_EQ(error, "too many multiparts");
  EXPECT_TRUE(message.attachments.empty());
  EXPECT_FALSE(ReadMime(Nested(most + 1, "\r\n Multipart/Alternative"), &message, &error));
  // The extra line and the first line of Nested(most) share one header section. Declarations are
  // counted, not parts, so this makes most + 1.
  EXPECT_FALSE(
      ReadMime("content-type: MULTIPART/mixed; boundary=x\r\n" + Nested(most), &message, &error));
  // The mention inside X-Note is not counted, which leaves exactly most and is accepted. Had it
  // counted, this would be refused like the mail above.
  EXPECT_TRUE(
      ReadMime("X-Note: Content-Type: multipart/mixed\r\n" + Nested(most), &message, &error))
      << error;
  EXPECT_TRUE(ReadMime(Nested(most, "text/plain"), &message, &error)) << error;
}

// Hostile input: mutations of real messages and random bytes read without a crash, within
// the sanitizers, and whatever comes back is bounded by the input.
TEST(MimeReader, SurvivesMutatedInput) {
  MailMessage message = Sample();
  message.bodies = {
      {"text/plain", "utf-8", "text =\r\n", TransferEncoding::kQuotedPrintable},
      {"text/html", "utf-16le", std::string("<\0p\0>\0", 6), TransferEncoding::kBase64}};
  message.attachments = {{"message.dat", "application/octet-stream", Binary()}};
  const std::string seed = WriteMime(message);
  // Characters with a meaning in MIME syntax, such as line ends, dashes, quotes and the marks of
  // encoded words, so that edits hit the parser's decisions more often than plain random bytes
  // would.
  const std::string alphabet = "\r\n-=?\"';:*%<>()\\ \tbB";
  // The seed is fixed so that a failing round can be repeated with the same build.
  std::mt19937 random(11);
  for (int round = 0; round < 3000; ++round) {
    std::string raw = seed;
    const int edits = 1 + static_cast<int>(random() % 20);
    // An erase can empty the string, and the modulo by raw.size() below would then divide by zero.
    for (int e = 0; e < edits && !raw.empty(); ++e) {
      const std::size_t at = random() % raw.size();
      switch (random() % 4) {
        case 0:
          raw[at] = alphabet[random() % alphabet.size()];
          break;
        case 1:
          // An erase that reaches past the end is cut off there, so a late position shortens the
          // mail to a truncated one.
          raw.erase(at, random() % 40);
          break;
        case 2:
          // substr makes a copy first, so duplicating a piece of the string into itself is well
          // defined. This is how repeated headers and delimiters arise.
          raw.insert(at, raw.substr(random() % raw.size(), random() % 200));
          break;
        default:
          raw[at] = static_cast<char>(random() % 256);
          break;
      }
    }
    MailMessage read;
    std::string error;
    // Refusing a mutated mail is as good as reading it; the bound is checked when it was accepted.
    if (ReadMime(raw, &read, &error)) {
      std::size_t total = read.subject.size();
      for (const MailBody& body : read.bodies) total += body.content.size();
      for (const MailAttachment& a : read.attachments) total += a.content.size();
      // Decoding base64 or quoted-printable shrinks text, but conversion to UTF-8 can grow it, as
      // E9 becomes two bytes. The constant leaves room for tiny inputs: a mail of 100 bytes may
      // yield 216.
      EXPECT_LE(total, 2 * raw.size() + 16);
    }
  }
  for (int round = 0; round < 500; ++round) {
    std::string raw(random() % 2000, '\0');
    for (char& c : raw) c = alphabet[random() % alphabet.size()];
    MailMessage read;
    std::string error;
    // The result is ignored on purpose: these rounds ask for a return without a crash, on input
    // from 0 to 1999 characters.
    ReadMime(raw, &read, &error);
  }
}

// Eight threads writing and reading mail at once, from a gate opened together; the number of
// rounds that came back wrong.
int ReadAndWriteOnThreads() {
  MailMessage message = Sample();
  message.bodies = {
      {"text/plain", "utf-8", "caf\xC3\xA9 = text", TransferEncoding::kQuotedPrintable},
      {"text/html", "utf-8", "<p>x</p>", TransferEncoding::k8Bit}};
  message.attachments = {{"message.dat", "application/octet-stream", Binary()}};
  const std::string latin = "Content-Type: text/plain; charset=windows-1252\r\n\r\ncaf\xE9";
  // Manual reset and initially closed: one SetEvent lets all eight threads through, including any
  // that reach the wait late. An event that resets itself would release a single thread.
  HANDLE gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::unique_ptr<TestThread>> threads;
  for (int t = 0; t < 8; ++t) {
    // The lambda captures the locals by reference, so the threads must be joined before this
    // function returns. They share message and latin for reading; read and error belong to each
    // round.
    threads.push_back(std::make_unique<TestThread>([&]() -> DWORD {
      WaitForSingleObject(gate, INFINITE);
      DWORD wrong = 0;
      for (int round = 0; round < 50; ++round) {
        MailMessage read;
        std::string error;
        // The sizes are tested before the elements, and the short circuit keeps a wrong result
        // from being indexed out of range.
        if (!ReadMime(WriteMime(message), &read, &error) || read.attachments.size() != 1 ||
            read.attachments[0].content != Binary() || read.bodies.size() != 2 ||
            read.bodies[0].content != message.bodies[0].content) {
          ++wrong;
        }
        // Runs charset conversion on the threads too: E9 in windows-1252 must arrive as two bytes
        // of UTF-8.
        if (!ReadMime(latin, &read, &error) || read.bodies.size() != 1 ||
            read.bodies[0].content != "caf\xC3\xA9") {
          ++wrong;
        }
      }
      return wrong;
    }));
  }
  SetEvent(gate);
  DWORD wrong = 0;
  for (auto& thread : threads) wrong += thread->Join();
  // Closed after the joins, since the threads wait on this handle.
  CloseHandle(gate);
  return static_cast<int>(wrong);
}

// The device reads and writes mail on several threads; GMime is started by whichever comes
// first. In a process of its own, so that the first use is the threads' own.
TEST(MimeReaderDeathTest, ThreadsReadAndWriteFromTheFirstUseOn) {
  // This style starts the test program anew for the child instead of forking the current process,
  // which may already have used GMime in earlier tests. The child's exit code is the number of
  // wrong results, so 0 means success.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(ReadAndWriteOnThreads()), ::testing::ExitedWithCode(0), "");
}

TEST(AddressList, ParsesNamesGroupsAndComments) {
  EXPECT_EQ(ParseAddressList("a@b"), (std::vector<std::string>{"a@b"}));
  EXPECT_EQ(ParseAddressList("\"Last, First\" <x@y>, (c) z@w "),
            (std::vector<std::string>{"x@y", "z@w"}));
  // Empty entries between commas are skipped rather than returned as empty addresses.
  EXPECT_EQ(ParseAddressList(" , ,"), std::vector<std::string>{});
  // What follows an unclosed bracket is kept, even without an @, so callers can't rely on an entry
  // being a complete address.
  EXPECT_EQ(ParseAddressList("<unclosed"), (std::vector<std::string>{"unclosed"}));
}

}  // namespace
}  // namespace device
