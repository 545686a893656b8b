#include "platform/device/mime_reader.h"

#include <utility>
#include <vector>

#include "platform/device/mime_codecs.h"
#include "platform/device/mime_gmime.h"
#include "platform/device/mime_headers.h"
#include "platform/device/mime_prescan.h"
#include "platform/device/mime_writer.h"
#include "platform/device/text_encoding.h"

namespace device {
namespace {

struct Walk {
  const MimeReadLimits& limits;
  MailMessage* message;
  std::size_t parts = 0;
  std::string error;
};

std::string MediaTypeOf(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (type == nullptr) return "text/plain";
  const GString8 name(g_mime_content_type_get_mime_type(type));
  return name ? LowerAscii(name.get()) : std::string("text/plain");
}

int HeaderCount(GMimeObject* object) {
  return g_mime_header_list_get_count(g_mime_object_get_header_list(object));
}

TransferEncoding EncodingOf(GMimeContentEncoding encoding) {
  switch (encoding) {
    case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
      return TransferEncoding::kQuotedPrintable;
    case GMIME_CONTENT_ENCODING_BASE64:
      return TransferEncoding::kBase64;
    case GMIME_CONTENT_ENCODING_8BIT:
    case GMIME_CONTENT_ENCODING_BINARY:
      return TransferEncoding::k8Bit;
    default:
      return TransferEncoding::k7Bit;
  }
}

// The part's content with its transfer encoding undone, through filter when one is given.
std::string ContentOf(GMimePart* part, GMimeFilter* filter = nullptr) {
  GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
  if (wrapper == nullptr) return {};
  GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
  if (filter == nullptr) {
    g_mime_data_wrapper_write_to_stream(wrapper, out.get());
  } else {
    GObjectPtr<GMimeStream> filtered(g_mime_stream_filter_new(out.get()));
    g_mime_stream_filter_add(GMIME_STREAM_FILTER(filtered.get()), filter);
    g_mime_data_wrapper_write_to_stream(wrapper, filtered.get());
    g_mime_stream_flush(filtered.get());
  }
  return BytesOf(out.get());
}

// An entity's body as it stands, for what is kept as data rather than read into parts.
std::string EntityText(GMimeObject* object) {
  GObjectPtr<GMimeStream> out(g_mime_stream_mem_new());
  g_mime_object_write_content_to_stream(object, CrLfFormat(), out.get());
  return BytesOf(out.get());
}

// Charsets the device reads itself (text_encoding.h) stay as they came; text in any other
// charset that iconv knows becomes UTF-8, so the store gets the text and not its bytes.
bool KeptAsItCame(const std::string& charset) {
  return charset == "us-ascii" || charset == "utf-8" || charset == "iso-8859-1" ||
         charset == "latin1" || IsUtf16Charset(charset);
}

void ReadBody(GMimePart* part, std::string mediaType, Walk& walk) {
  MailBody body;
  body.mediaType = std::move(mediaType);
  const std::string charset =
      LowerAscii(Text(g_mime_object_get_content_type_parameter(GMIME_OBJECT(part), "charset")));
  body.charset = charset.empty() ? "us-ascii" : charset;
  body.encoding = EncodingOf(g_mime_part_get_content_encoding(part));
  GObjectPtr<GMimeFilter> convert;
  if (!KeptAsItCame(body.charset)) {
    convert.reset(g_mime_filter_charset_new(body.charset.c_str(), "utf-8"));
  }
  if (convert) {
    body.content = ContentOf(part, convert.get());
    body.charset = "utf-8";
  } else {
    body.content = ContentOf(part);
  }
  walk.message->bodies.push_back(std::move(body));
}

// GMime joins RFC 2231 pieces and undoes their charset; an encoded word in a quoted name (as
// some clients write it) is read by the device's own decoder.
std::string FileNameOf(GMimePart* part) {
  return DecodeHeaderText(Text(g_mime_part_get_filename(part)));
}

void KeepAsAttachment(std::string mediaType, std::string fileName, std::string content,
                      Walk& walk) {
  MailAttachment attachment;
  attachment.mediaType = std::move(mediaType);
  attachment.fileName = std::move(fileName);
  attachment.content = std::move(content);
  walk.message->attachments.push_back(std::move(attachment));
}

bool ReadEntity(GMimeObject* object, int depth, Walk& walk) {
  if (++walk.parts > walk.limits.maxParts) {
    walk.error = "too many parts";
    return false;
  }
  if (depth > 0 && static_cast<std::size_t>(HeaderCount(object)) > walk.limits.maxHeaders) {
    walk.error = "too many header lines in a part";
    return false;
  }
  std::string mediaType = MediaTypeOf(object);
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    // Deeper than the limit, the rest is one piece of data; so is a multipart without a
    // boundary, which has no parts to read.
    if (depth >= walk.limits.maxDepth ||
        g_mime_object_get_content_type_parameter(object, "boundary") == nullptr) {
      KeepAsAttachment(std::move(mediaType), {}, EntityText(object), walk);
      return true;
    }
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) {
      if (!ReadEntity(g_mime_multipart_get_part(multipart, i), depth + 1, walk)) return false;
    }
    return true;
  }
  if (!GMIME_IS_PART(object)) {
    // An enclosed message travels as data, as it came.
    KeepAsAttachment(std::move(mediaType), {}, EntityText(object), walk);
    return true;
  }
  GMimePart* part = GMIME_PART(object);
  std::string fileName = FileNameOf(part);
  GMimeContentDisposition* disposition = g_mime_object_get_content_disposition(object);
  const bool attached =
      disposition != nullptr && g_mime_content_disposition_is_attachment(disposition);
  if ((mediaType == "text/plain" || mediaType == "text/html") && !attached && fileName.empty()) {
    ReadBody(part, std::move(mediaType), walk);
  } else {
    KeepAsAttachment(std::move(mediaType), std::move(fileName), ContentOf(part), walk);
  }
  return true;
}

// Mail that GMime cannot parse at all (no header section it can read): its text is kept as
// one plain body.
void ReadAsText(std::string_view raw, MailMessage* message) {
  std::size_t start = 0;
  if (raw.substr(0, 2) == "\r\n") {
    start = 2;
  } else if (raw.substr(0, 1) == "\n") {
    start = 1;
  } else {
    const std::size_t crlf = raw.find("\n\r\n");
    const std::size_t lf = raw.find("\n\n");
    if (crlf != std::string_view::npos && (lf == std::string_view::npos || crlf < lf)) {
      start = crlf + 3;
    } else if (lf != std::string_view::npos) {
      start = lf + 2;
    } else {
      start = raw.size();
    }
  }
  message->bodies.push_back(
      {"text/plain", "us-ascii", std::string(raw.substr(start)), TransferEncoding::k7Bit});
}

}  // namespace

std::vector<std::string> ParseAddressList(std::string_view value) {
  StartGMime();
  std::vector<std::string> addresses;
  const std::string text(value);
  GObjectPtr<InternetAddressList> list(internet_address_list_parse(StrictOptions(), text.c_str()));
  AddAddresses(list.get(), &addresses);
  return addresses;
}

bool ReadMime(std::string_view raw, MailMessage* message, std::string* error,
              const MimeReadLimits& limits) {
  *message = MailMessage{};
  std::string ignored;
  if (error == nullptr) error = &ignored;
  error->clear();
  if (raw.size() > limits.maxBytes) {
    *error = "message larger than " + std::to_string(limits.maxBytes) + " bytes";
    return false;
  }
  if (CountMultiparts(raw, limits.maxMultiparts) > limits.maxMultiparts) {
    *error = "too many multiparts";
    return false;
  }
  const std::string_view section = WithoutFromLine(raw);
  // More header lines than the limit are refused (or, when GMime would read no headers in
  // them, read as text) before GMime spends some 2 us on each.
  const HeaderLineCount headerCount = CountHeaderLines(section, limits.maxHeaders);
  if (headerCount.more && (headerCount.closed || headerCount.last >= headerCount.second)) {
    if (!ReadsAsHeaders(section, headerCount)) {
      ReadAsText(raw, message);
      return true;
    }
    *error = "too many header lines";
    return false;
  }
  // Parsed as a part, not a message: GMime's message object decodes the subject with its own
  // decoder (which the device does not use) and parses each address header as it comes, at
  // several times the cost of the device's own reading of them.
  GObjectPtr<GMimeStream> stream = StreamOf(section);
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  GObjectPtr<GMimeObject> top(g_mime_parser_construct_part(parser.get(), StrictOptions()));
  GObjectPtr<GMimeMessage> mail;
  HeaderLists lists;
  if (top) {
    lists = {g_mime_object_get_header_list(top.get())};
  } else {
    // What the part parser cannot read, the message parser may (it was always read so).
    stream = StreamOf(raw);
    parser.reset(g_mime_parser_new_with_stream(stream.get()));
    mail.reset(g_mime_parser_construct_message(parser.get(), StrictOptions()));
    if (!mail) {
      ReadAsText(raw, message);
      return true;
    }
    lists = {g_mime_object_get_header_list(GMIME_OBJECT(mail.get()))};
    if (GMimeObject* part = g_mime_message_get_mime_part(mail.get())) {
      top.reset(GMIME_OBJECT(g_object_ref(part)));
      lists.push_back(g_mime_object_get_header_list(part));
    }
  }
  std::size_t headerLines = 0;
  for (GMimeHeaderList* headers : lists) {
    headerLines += static_cast<std::size_t>(g_mime_header_list_get_count(headers));
  }
  if (headerLines > limits.maxHeaders) {
    *error = "too many header lines";
    return false;
  }
  Walk walk{limits, message, 0, {}};
  if (!top) {
    message->bodies.push_back({"text/plain", "us-ascii", "", TransferEncoding::k7Bit});
  } else if (!ReadEntity(top.get(), 0, walk)) {
    *message = MailMessage{};
    *error = walk.error;
    return false;
  }
  ReadHeaders(lists, message);

  const char* unwritable = nullptr;
  if (message->extraHeaders.size() + kWrittenHeaderLines > limits.maxHeaders) {
    unwritable = "too many header lines to write the message again";
  } else if (message->bodies.size() + message->attachments.size() + kWrittenWrappers >
             limits.maxParts) {
    unwritable = "too many parts to write the message again";
  }
  if (unwritable != nullptr) {
    *message = MailMessage{};
    *error = unwritable;
    return false;
  }
  return true;
}

}  // namespace device
