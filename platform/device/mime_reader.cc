#include "platform/device/mime_reader.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/device/mime_codecs.h"
#include "platform/device/mime_gmime.h"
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

std::string Text(const char* text) {
  return text != nullptr ? std::string(text) : std::string();
}

std::string_view Trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// A header's value as it came, unfolded and trimmed: GMime's decoded values are not used for
// text (see DecodeHeaderText).
std::string RawValue(GMimeHeader* header) {
  const char* raw = g_mime_header_get_raw_value(header);
  // Trimmed first: what is left starts and ends with neither a blank nor a line end, so
  // taking the line ends out cannot leave a blank at either end.
  const std::string_view text = Trim(raw != nullptr ? std::string_view(raw) : std::string_view());
  std::string value;
  value.reserve(text.size());
  std::size_t cr = text.find('\r');
  std::size_t lf = text.find('\n');
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min({cr, lf, text.size()});
    value.append(text.substr(at, end - at));
    at = end + 1;
    if (end == cr) cr = text.find('\r', at);
    if (end == lf) lf = text.find('\n', at);
  }
  return value;
}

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

// GMime decodes encoded words in names of addresses and parameters; its lenient mode takes time
// quadratic in the length of "=?a?b?c" repeated, its strict mode does not.
GMimeParserOptions* StrictOptions() {
  static GMimeParserOptions* const options = [] {
    StartGMime();
    GMimeParserOptions* strict = g_mime_parser_options_new();
    g_mime_parser_options_set_rfc2047_compliance_mode(strict, GMIME_RFC_COMPLIANCE_STRICT);
    return strict;
  }();
  return options;
}

// The lines of a header section that surely start a header ("Name:" with a name of letters,
// digits, '-' and '_'), counted up to one more than limit in one pass to the empty line that
// ends the section. GMime counts each of them as a header and passes over the lines that are
// none.
struct HeaderLineCount {
  bool more = false;       // more than limit
  bool closed = false;     // an empty line ends the section
  std::size_t second = 0;  // where the second line starts
  std::size_t last = 0;    // where the last line starts, when no empty line ends the section
};

HeaderLineCount CountHeaderLines(std::string_view section, std::size_t limit) {
  const auto nameChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  };
  HeaderLineCount result;
  std::size_t count = 0;
  for (std::size_t at = 0; at < section.size();) {
    const std::size_t lf = section.find('\n', at);
    if (lf == at || (lf == at + 1 && section[at] == '\r')) {
      result.closed = true;
      break;
    }
    result.last = at;
    if (count <= limit) {
      std::size_t name = at;
      const std::size_t end = std::min(lf, section.size());
      while (name < end && nameChar(section[name])) ++name;
      if (name > at && name < end && section[name] == ':') {
        ++count;
      } else if (at == 0) {
        return {};  // GMime reads no headers here
      }
    }
    if (lf == std::string_view::npos) break;
    if (at == 0) result.second = lf + 1;
    at = lf + 1;
  }
  result.more = count > limit;
  return result;
}

// Whether GMime reads the section as headers, though no empty line ends it: that depends on
// how its last line ends the input, so GMime is asked about its first and last lines alone.
bool ReadsAsHeaders(std::string_view section, const HeaderLineCount& count) {
  if (count.closed) return true;
  const std::string sample =
      std::string(section.substr(0, count.second)).append(section.substr(count.last));
  GObjectPtr<GMimeStream> stream = StreamOf(sample);
  GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  return GObjectPtr<GMimeObject>(g_mime_parser_construct_part(parser.get(), StrictOptions())) !=
         nullptr;
}

// The mail without a first line that starts "From " (as mail from an mbox file does): the
// message parser passes over it, the part parser would not read the mail at all.
std::string_view WithoutFromLine(std::string_view raw) {
  if (raw.substr(0, 5) != "From ") return raw;
  // "From :" is a From header.
  const std::size_t colon = raw.find_first_not_of(" \t", 5);
  if (colon != std::string_view::npos && raw[colon] == ':') return raw;
  const std::size_t lf = raw.find('\n');
  return raw.substr(lf == std::string_view::npos ? raw.size() : lf + 1);
}

void AddAddresses(InternetAddressList* list, std::vector<std::string>* out) {
  if (list == nullptr) return;
  const int count = internet_address_list_length(list);
  for (int i = 0; i < count; ++i) {
    InternetAddress* address = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(address)) {
      AddAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out);
    } else if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
      std::string addr(
          Trim(Text(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address)))));
      if (!addr.empty()) out->push_back(std::move(addr));
    }
  }
}

bool IsEnvelopeHeader(std::string_view name) {
  for (std::string_view known :
       {"From", "To", "Subject", "Date", "Message-ID", "MIME-Version", "Content-Class",
        "Content-Type", "Content-Transfer-Encoding", "Content-Disposition"}) {
    if (EqualsNoCase(name, known)) return true;
  }
  return false;
}

bool IsContentHeader(std::string_view name) {
  return name.size() >= 8 && EqualsNoCase(name.substr(0, 8), "Content-");
}

// The lists of a mail's own header section, in their order: one when the mail was parsed as a
// part, the message's and its part's when GMime parsed a message.
using HeaderLists = std::vector<GMimeHeaderList*>;

// The first address of the From headers and those of the To headers, as GMime's message
// object reads them. Each header is parsed as it came (a name in an encoded word may hold a
// comma). GMime's public parser gives nothing for a list it cannot read whole, where the
// message object keeps what it could read; for such a list the address headers alone are
// parsed as a message.
void ReadAddresses(const HeaderLists& lists, MailMessage* message) {
  std::vector<std::string> from;
  std::vector<std::string> to;
  std::string section;
  bool unreadable = false;
  for (GMimeHeaderList* headers : lists) {
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
      GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
      const char* name = g_mime_header_get_name(header);
      const char* value = g_mime_header_get_raw_value(header);
      if (name == nullptr || value == nullptr) continue;
      const bool isFrom = EqualsNoCase(name, "From");
      if (!isFrom && !EqualsNoCase(name, "To")) continue;
      const std::string_view raw(value);
      section.append(isFrom ? "From:" : "To:").append(raw);
      if (raw.empty() || raw.back() != '\n') section.append("\r\n");
      GObjectPtr<InternetAddressList> list(internet_address_list_parse(StrictOptions(), value));
      if (!list) unreadable = true;
      AddAddresses(list.get(), isFrom ? &from : &to);
    }
  }
  if (unreadable) {
    section.append("\r\n");
    GObjectPtr<GMimeStream> stream = StreamOf(section);
    GObjectPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    GObjectPtr<GMimeMessage> mail(g_mime_parser_construct_message(parser.get(), StrictOptions()));
    from.clear();
    to.clear();
    if (mail) {
      AddAddresses(g_mime_message_get_from(mail.get()), &from);
      AddAddresses(g_mime_message_get_to(mail.get()), &to);
    }
  }
  if (!from.empty()) message->from = std::move(from.front());
  message->to = std::move(to);
}

// The header section's own fields, the Content-* ones last (as GMime files them with the
// top-level part). Each value is read once, as it came: the text is decoded by the device's
// own decoder (see DecodeHeaderText).
void ReadHeaders(const HeaderLists& lists, MailMessage* message) {
  ReadAddresses(lists, message);
  for (const bool content : {false, true}) {
    for (GMimeHeaderList* headers : lists) {
      const int count = g_mime_header_list_get_count(headers);
      for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const std::string name = Text(g_mime_header_get_name(header));
        if (IsContentHeader(name) != content) continue;
        std::string value = RawValue(header);
        if (EqualsNoCase(name, "Subject")) {
          message->subject = DecodeHeaderText(value);
        } else if (EqualsNoCase(name, "Date")) {
          message->date = std::move(value);
        } else if (EqualsNoCase(name, "Message-ID")) {
          message->messageId = std::move(value);
        } else if (EqualsNoCase(name, "Content-Class")) {
          message->contentClass = std::move(value);
        } else if (!IsEnvelopeHeader(name)) {
          message->extraHeaders.emplace_back(name, std::move(value));
        }
      }
    }
  }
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

bool StartsWithNoCaseAt(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.size() - at >= prefix.size() && EqualsNoCase(text.substr(at, prefix.size()), prefix);
}

// The lines that begin "Content-Type:" and name a multipart type (folded or not), counted up
// to one more than limit, in one pass.
std::size_t CountMultiparts(std::string_view raw, std::size_t limit) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < raw.size() && count <= limit;) {
    if ((raw[at] | 0x20) == 'c' && StartsWithNoCaseAt(raw, at, "content-type:")) {
      std::size_t i = at + 13;
      while (i < raw.size() &&
             (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\r' || raw[i] == '\n')) {
        ++i;
      }
      if (StartsWithNoCaseAt(raw, i, "multipart/")) ++count;
    }
    const std::size_t lf = raw.find('\n', at);
    if (lf == std::string_view::npos) break;
    at = lf + 1;
  }
  return count;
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
