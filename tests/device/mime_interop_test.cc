// The device's MIME against an independent implementation: GMime reads what the writer
// writes, and the reader reads what GMime writes.
#include <gmime/gmime.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/device/far_end.h"
#include "platform/device/mime_gmime.h"
#include "platform/device/mime_reader.h"
#include "platform/device/mime_writer.h"
#include "platform/device/text_encoding.h"

namespace device {
namespace {

// Starts GMime once before the first test of the suite, as its functions need the library
// initialised.
class GMimeTest : public ::testing::Test {
 protected:
  // The device itself starts GMime once and never stops it, for it may be reading mail on
  // another thread; the test does the same.
  static void SetUpTestSuite() { StartGMime(); }
};

// One part that holds content, as GMime reports it. A parameter the part does not have leaves its
// string empty.
struct Leaf {
  std::string type;
  std::string fileName;
  std::string charset;
  std::string content;  // transfer encoding undone
};

// The values GMime read, copied into plain strings so that they outlive the GMime objects. GMime
// gives the message id without its angle brackets.
struct Parsed {
  std::string from;
  std::vector<std::string> to;
  std::string subject;
  std::string messageId;
  std::string contentClass;
  std::vector<Leaf> leaves;
};

// Callback for g_mime_message_foreach, called for the parts of the message in order; data is the
// vector of leaves to add to.
void CollectLeaf(GMimeObject*, GMimeObject* part, gpointer data) {
  // The walk also visits the multipart containers, which have no content of their own.
  if (!GMIME_IS_PART(part)) return;
  auto* leaves = static_cast<std::vector<Leaf>*>(data);
  Leaf leaf;
  // GMime allocates this string for the caller, so it is copied and freed. The file name and
  // charset below belong to the part and must not be freed.
  char* type = g_mime_content_type_get_mime_type(g_mime_object_get_content_type(part));
  leaf.type = type;
  g_free(type);
  const char* name = g_mime_part_get_filename(GMIME_PART(part));
  if (name) leaf.fileName = name;
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  if (charset) leaf.charset = charset;
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  GMimeStream* out = g_mime_stream_mem_new();
  // Writing the wrapper out undoes the transfer encoding, so the leaf holds decoded bytes. A part
  // without content leaves the stream, and so the leaf, empty.
  if (content) g_mime_data_wrapper_write_to_stream(content, out);
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(out));
  // The byte array belongs to the stream, so it is copied before the stream is released.
  leaf.content.assign(reinterpret_cast<const char*>(bytes->data), bytes->len);
  g_object_unref(out);
  leaves->push_back(std::move(leaf));
}

// Gives the bare address without the display name, or an empty string when the entry is a group
// and not a mailbox.
std::string Mailbox(InternetAddressList* list, int index) {
  InternetAddress* address = internet_address_list_get_address(list, index);
  if (!address || !INTERNET_ADDRESS_IS_MAILBOX(address)) return {};
  return internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
}

// Returns an empty Parsed when GMime cannot build a message, so the caller's comparisons fail
// instead of a null pointer being used.
Parsed ParseWithGMime(const std::string& raw) {
  Parsed parsed;
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  if (message) {
    InternetAddressList* from = g_mime_message_get_from(message);
    if (internet_address_list_length(from) > 0) parsed.from = Mailbox(from, 0);
    InternetAddressList* to = g_mime_message_get_to(message);
    for (int i = 0; i < internet_address_list_length(to); ++i) parsed.to.push_back(Mailbox(to, i));
    // These getters return null for a header that is absent, and a std::string must not be
    // assigned a null pointer.
    if (const char* subject = g_mime_message_get_subject(message)) parsed.subject = subject;
    if (const char* id = g_mime_message_get_message_id(message)) parsed.messageId = id;
    // GMime files Content-* headers with the message's top-level part.
    const char* cc = g_mime_object_get_header(GMIME_OBJECT(message), "Content-Class");
    if (!cc) cc = g_mime_object_get_header(g_mime_message_get_mime_part(message), "Content-Class");
    if (cc) parsed.contentClass = cc;
    g_mime_message_foreach(message, &CollectLeaf, &parsed.leaves);
    // The parser's message is owned here, as are the parser and the stream. The header strings
    // belong to the message, so they had to be copied before this point.
    g_object_unref(message);
  }
  g_object_unref(parser);
  g_object_unref(stream);
  return parsed;
}

TEST_F(GMimeTest, ReadsWhatTheWriterWrites) {
  MailMessage message;
  message.from = "device@localhost";
  message.to = {"echo@localhost", "other@localhost"};
  message.subject = "SM:caf\xC3\xA9 \xE2\x82\xAC;CN=sim;";
  message.messageId = "<tarnmail.1.7@localhost>";
  message.contentClass = "urn:content-class:custom.ServiceEmail";
  std::string binary;
  // The cast keeps the low 8 bits: i = 37 gives 259, stored as 3. As 7 is odd, each run of 256
  // bytes holds every byte value once, zero and line ends included.
  for (int i = 0; i < 3000; ++i) binary += static_cast<char>(i * 7);
  const std::string marked =
      std::string(kPayloadStartMarker) + std::string(200, 'q') + "=\xC3\xA9" + kPayloadEndMarker;
  const std::vector<MailBody> bodies[] = {
      {{"text/plain", "utf-8", marked, TransferEncoding::kQuotedPrintable}},
      {{"text/plain", "utf-8", "8bit text\r\nsecond line", TransferEncoding::k8Bit}},
      {{"text/plain", "utf-16le", std::string("h\0i\0", 4), TransferEncoding::kBase64}},
      {{"text/plain", "utf-8", "plain", TransferEncoding::k8Bit},
       {"text/html", "utf-8", "<pre>html</pre>", TransferEncoding::k8Bit}},
  };
  for (const std::vector<MailBody>& set : bodies) {
    // Covers the four body sets with and without attachments, as the writer needs a different
    // structure for one part than for several.
    for (bool attach : {false, true}) {
      // The message is reused between rounds, so bodies and attachments are both replaced;
      // leftovers would upset the leaf count.
      message.bodies = set;
      message.attachments.clear();
      if (attach) {
        message.attachments = {{"message.dat", "application/octet-stream", binary},
                               {"r\xC3\xA9sum\xC3\xA9.txt", "text/plain", "cv"}};
      }
      MimeWriteOptions options;
      options.keepTogether = {kPayloadStartMarker, kPayloadEndMarker};
      const Parsed parsed = ParseWithGMime(WriteMime(message, options));
      EXPECT_EQ(parsed.from, message.from);
      EXPECT_EQ(parsed.to, message.to);
      EXPECT_EQ(parsed.subject, message.subject);
      // The id was written in angle brackets, which GMime strips.
      EXPECT_EQ(parsed.messageId, "tarnmail.1.7@localhost");
      EXPECT_EQ(parsed.contentClass, message.contentClass);
      // Checked first because the loops below index the leaves. The bodies come first, in their
      // order, and then the attachments.
      ASSERT_EQ(parsed.leaves.size(), set.size() + message.attachments.size());
      for (std::size_t i = 0; i < set.size(); ++i) {
        EXPECT_EQ(parsed.leaves[i].type, set[i].mediaType);
        EXPECT_EQ(parsed.leaves[i].charset, set[i].charset);
        EXPECT_EQ(parsed.leaves[i].content, set[i].content);
      }
      for (std::size_t i = 0; i < message.attachments.size(); ++i) {
        // With two bodies the first attachment is leaf 2, with one body it is leaf 1.
        const Leaf& leaf = parsed.leaves[set.size() + i];
        EXPECT_EQ(leaf.fileName, message.attachments[i].fileName);
        EXPECT_EQ(leaf.content, message.attachments[i].content);
      }
    }
  }
}

TEST_F(GMimeTest, ReaderReadsWhatGMimeWrites) {
  GMimeMessage* message = g_mime_message_new(TRUE);
  // The comma in the display name forces GMime to quote it. A reader that split at commas would
  // return the wrong sender.
  g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_FROM, "Echo, Far End", "echo@localhost");
  g_mime_message_add_mailbox(message, GMIME_ADDRESS_TYPE_TO, "The Device", "device@localhost");
  g_mime_message_set_subject(message, "SM:1;CN=k; caf\xC3\xA9 with a long tail to fold over",
                             "utf-8");
  g_mime_object_set_header(GMIME_OBJECT(message), "Content-Class",
                           "urn:content-class:custom.ServiceEmail", nullptr);
  GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
  GMimeTextPart* text = g_mime_text_part_new_with_subtype("plain");
  // The equals sign and the accented letter both have to be escaped in quoted-printable, so the
  // reader must undo real escapes.
  g_mime_text_part_set_text(text, "caf\xC3\xA9 = text\nline two");
  g_mime_part_set_content_encoding(GMIME_PART(text), GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
  g_mime_multipart_add(mixed, GMIME_OBJECT(text));
  GMimePart* attachment = g_mime_part_new_with_type("application", "octet-stream");
  g_mime_part_set_filename(attachment, "n\xC3\xA4me.dat");
  // The length 12 counts the leading zero byte, five control or high bytes in all and the seven
  // characters of " binary".
  const std::string data("\0\1\2\xfe\xff binary", 12);
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(data.data(), data.size());
  // DEFAULT says that the stream holds the data unencoded. The base64 set on the part below
  // applies when the message is written.
  GMimeDataWrapper* wrapper =
      g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
  g_mime_part_set_content(attachment, wrapper);
  g_mime_part_set_content_encoding(attachment, GMIME_CONTENT_ENCODING_BASE64);
  g_mime_multipart_add(mixed, GMIME_OBJECT(attachment));
  g_mime_message_set_mime_part(message, GMIME_OBJECT(mixed));
  // The string is allocated for the caller, so it is copied into raw and then released with
  // g_free.
  char* written = g_mime_object_to_string(GMIME_OBJECT(message), nullptr);
  const std::string raw = written;
  g_free(written);
  // The containers took references of their own when the parts were added, so these calls drop
  // only the local ones, and the last one frees the message with its contents.
  g_object_unref(wrapper);
  g_object_unref(stream);
  g_object_unref(attachment);
  g_object_unref(text);
  g_object_unref(mixed);
  g_object_unref(message);

  MailMessage read;
  std::string error;
  ASSERT_TRUE(ReadMime(raw, &read, &error)) << error;
  EXPECT_EQ(read.from, "echo@localhost");
  EXPECT_EQ(read.to, (std::vector<std::string>{"device@localhost"}));
  EXPECT_EQ(read.subject, "SM:1;CN=k; caf\xC3\xA9 with a long tail to fold over");
  EXPECT_EQ(read.contentClass, "urn:content-class:custom.ServiceEmail");
  ASSERT_EQ(read.bodies.size(), 1u);
  // The encoding tells how the body travelled. The content is already decoded from it, so only the
  // charset remains to be converted below.
  EXPECT_EQ(read.bodies[0].encoding, TransferEncoding::kQuotedPrintable);
  // GMime picks the smallest charset that holds the text.
  EXPECT_EQ(DecodeCharset(read.bodies[0].content, read.bodies[0].charset),
            u"caf\u00e9 = text\nline two");
  ASSERT_EQ(read.attachments.size(), 1u);
  // The non-ASCII file name comes back as UTF-8, however GMime encoded it in the header.
  EXPECT_EQ(read.attachments[0].fileName, "n\xC3\xA4me.dat");
  EXPECT_EQ(read.attachments[0].content, data);
}

}  // namespace
}  // namespace device
