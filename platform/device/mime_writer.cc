#include "platform/device/mime_writer.h"

#include <string_view>
#include <unordered_set>

#include "platform/device/mime_codecs.h"
#include "platform/device/mime_gmime.h"
#include "platform/device/mime_headers.h"
#include "platform/device/text_encoding.h"

namespace device {
namespace {

std::string CleanValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
  return out;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 32 || b >= 127 ||
        std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool IsHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 32 || b >= 127 || c == ':') return false;
  }
  return true;
}

// Headers the writer makes itself from the message's fields; an extra header of one of these
// names would change what the fields say (a second Content-Type, the structure), so it is left
// out, as the reader leaves it out of the extra headers.
struct MediaType {
  std::string type;
  std::string subtype;
};

// A valid type/subtype, else the fallback. Composite types (multipart/*, message/*) cannot
// travel in base64 or quoted-printable, so a leaf of such a type goes as the fallback.
MediaType MediaTypeOf(std::string_view text, MediaType fallback) {
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos || !IsToken(text.substr(0, slash)) ||
      !IsToken(text.substr(slash + 1))) {
    return fallback;
  }
  MediaType type{LowerAscii(text.substr(0, slash)), LowerAscii(text.substr(slash + 1))};
  if (type.type == "multipart" || type.type == "message") return fallback;
  return type;
}

bool Fits8Bit(std::string_view text, bool sevenBit) {
  std::size_t lineLength = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == 0 || (sevenBit && b >= 0x80)) return false;
    if (b == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') return false;
      ++i;
      lineLength = 0;
      continue;
    }
    if (b == '\n') return false;
    if (++lineLength > 998) return false;
  }
  return true;
}

GMimeContentEncoding GMimeEncodingOf(TransferEncoding encoding) {
  switch (encoding) {
    case TransferEncoding::k7Bit:
      return GMIME_CONTENT_ENCODING_7BIT;
    case TransferEncoding::k8Bit:
      return GMIME_CONTENT_ENCODING_8BIT;
    case TransferEncoding::kQuotedPrintable:
      return GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
    case TransferEncoding::kBase64:
      return GMIME_CONTENT_ENCODING_BASE64;
  }
  return GMIME_CONTENT_ENCODING_8BIT;
}

// A leaf whose content is given in stored form: GMime writes it as it stands when stored
// equals the part's transfer encoding, and encodes it when stored is the default (raw bytes).
GObjectPtr<GMimeObject> Leaf(const MediaType& type, std::string_view content,
                             GMimeContentEncoding stored, GMimeContentEncoding encoding) {
  GObjectPtr<GMimePart> part(g_mime_part_new_with_type(type.type.c_str(), type.subtype.c_str()));
  GObjectPtr<GMimeStream> stream = StreamOf(content);
  GObjectPtr<GMimeDataWrapper> wrapper(g_mime_data_wrapper_new_with_stream(stream.get(), stored));
  g_mime_part_set_content(part.get(), wrapper.get());
  g_mime_part_set_content_encoding(part.get(), encoding);
  return GObjectPtr<GMimeObject>(GMIME_OBJECT(part.release()));
}

// The texts a boundary must not begin a line of: every body as written in 7bit, 8bit or
// quoted-printable (base64 holds no '-' or '_', quoted-printable no "=_", so only these can),
// and the file names.
struct Written {
  std::vector<std::string> texts;
};

GObjectPtr<GMimeObject> BodyPart(const MailBody& body, const MimeWriteOptions& options,
                                 Written* written) {
  const std::string charset = IsToken(body.charset) ? LowerAscii(body.charset) : "utf-8";
  TransferEncoding encoding = body.encoding;
  if (IsUtf16Charset(charset) &&
      (encoding == TransferEncoding::k7Bit || encoding == TransferEncoding::k8Bit)) {
    encoding = TransferEncoding::kBase64;
  }
  if ((encoding == TransferEncoding::k7Bit || encoding == TransferEncoding::k8Bit) &&
      !Fits8Bit(body.content, encoding == TransferEncoding::k7Bit)) {
    encoding = TransferEncoding::kQuotedPrintable;
  }
  const MediaType type = MediaTypeOf(body.mediaType, {"text", "plain"});
  GObjectPtr<GMimeObject> part;
  if (encoding == TransferEncoding::kQuotedPrintable) {
    // The device's own encoder: it keeps the texts a reader searches the encoded mail for
    // (the payload markers) on one line.
    std::string encoded = QuotedPrintableEncode(body.content, {options.keepTogether});
    part = Leaf(type, encoded, GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE,
                GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    written->texts.push_back(std::move(encoded));
  } else {
    part = Leaf(type, body.content, GMIME_CONTENT_ENCODING_DEFAULT, GMimeEncodingOf(encoding));
    if (encoding != TransferEncoding::kBase64) written->texts.push_back(body.content);
  }
  g_mime_object_set_content_type_parameter(part.get(), "charset", charset.c_str());
  return part;
}

// RFC 2231 parameters are written in UTF-8, the charset the device's texts are in.
void InUtf8(GMimeParamList* list, const char* name) {
  if (GMimeParam* param = g_mime_param_list_get_parameter(list, name)) {
    g_mime_param_set_charset(param, "UTF-8");
  }
}

GObjectPtr<GMimeObject> AttachmentPart(const MailAttachment& attachment, Written* written) {
  GObjectPtr<GMimeObject> part =
      Leaf(MediaTypeOf(attachment.mediaType, {"application", "octet-stream"}), attachment.content,
           GMIME_CONTENT_ENCODING_DEFAULT, GMIME_CONTENT_ENCODING_BASE64);
  g_mime_object_set_disposition(part.get(), GMIME_DISPOSITION_ATTACHMENT);
  const std::string name = CleanValue(attachment.fileName);
  if (!name.empty()) {
    g_mime_part_set_filename(GMIME_PART(part.get()), name.c_str());
    InUtf8(g_mime_content_disposition_get_parameters(
               g_mime_object_get_content_disposition(part.get())),
           "filename");
    InUtf8(g_mime_content_type_get_parameters(g_mime_object_get_content_type(part.get())), "name");
    written->texts.push_back(name);
  }
  return part;
}

// The numbers n for which "--=_tarnmail_<depth>_<n>" occurs in text: every number whose
// digits begin the digits behind an occurrence of the prefix ("_12" holds "_1" too).
void AddClashes(std::string_view text, std::string_view prefix,
                std::unordered_set<unsigned>* taken) {
  for (std::size_t at = text.find(prefix); at != std::string_view::npos;
       at = text.find(prefix, at + 1)) {
    unsigned n = 0;
    for (std::size_t i = at + prefix.size(); i < text.size() && i < at + prefix.size() + 9; ++i) {
      if (text[i] < '0' || text[i] > '9') break;
      n = n * 10 + static_cast<unsigned>(text[i] - '0');
      taken->insert(n);
      if (n == 0) break;  // "0" begins no other number
    }
  }
}

// The boundary is chosen so that no part contains its delimiter line: the smallest number
// that no occurrence of the boundary's prefix in the texts begins, found in one pass over
// them (each occurrence rules out at most nine numbers).
GObjectPtr<GMimeObject> Multipart(const char* subtype, std::vector<GObjectPtr<GMimeObject>> parts,
                                  int depth, const Written& written) {
  const std::string prefix = "--=_tarnmail_" + std::to_string(depth) + "_";
  std::unordered_set<unsigned> taken;
  for (const std::string& text : written.texts) AddClashes(text, prefix, &taken);
  unsigned n = 0;
  while (taken.count(n) != 0) ++n;
  const std::string boundary = prefix.substr(2) + std::to_string(n);
  GObjectPtr<GMimeMultipart> multipart(g_mime_multipart_new_with_subtype(subtype));
  g_mime_multipart_set_boundary(multipart.get(), boundary.c_str());
  for (const GObjectPtr<GMimeObject>& part : parts)
    g_mime_multipart_add(multipart.get(), part.get());
  return GObjectPtr<GMimeObject>(GMIME_OBJECT(multipart.release()));
}

std::string AddressList(const std::vector<std::string>& addresses) {
  std::string out;
  std::size_t lineLength = 4;
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    const std::string address = CleanValue(addresses[i]);
    if (i > 0) {
      out += ",";
      ++lineLength;
      if (lineLength + address.size() + 1 > 78) {
        out += "\r\n";
        lineLength = 0;
      }
      out += " ";
      ++lineLength;
    }
    out += address;
    lineLength += address.size();
  }
  return out;
}

}  // namespace

bool FitsEightBit(std::string_view text) {
  return Fits8Bit(text, false);
}

std::string FormatMailDate(std::time_t time) {
  std::tm parts{};
  gmtime_r(&time, &parts);
  char text[64];
  std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S +0000", &parts);
  return text;
}

// The envelope's lines are the device's own, exact as it means them (GMime's header encoder
// takes text that looks like an encoded word for one: "caf\u00e9 =?utf-8?q?x?=" would read back
// as "cafex"); GMime writes the MIME entity behind them.
std::string WriteMime(const MailMessage& message, const MimeWriteOptions& options) {
  StartGMime();
  std::string out;
  out += "From: " + CleanValue(message.from) + "\r\n";
  out += "To: " + AddressList(message.to) + "\r\n";
  out += "Subject: " + EncodeHeaderText(CleanValue(message.subject), 9) + "\r\n";
  out +=
      "Date: " + (message.date.empty() ? FormatMailDate(options.date) : CleanValue(message.date)) +
      "\r\n";
  if (!message.messageId.empty()) out += "Message-ID: " + CleanValue(message.messageId) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  if (!message.contentClass.empty()) {
    out += "Content-Class: " + CleanValue(message.contentClass) + "\r\n";
  }
  for (const auto& [name, value] : message.extraHeaders) {
    if (IsHeaderName(name) && !IsMessageFieldHeader(name))
      out += name + ": " + CleanValue(value) + "\r\n";
  }

  Written written;
  std::vector<GObjectPtr<GMimeObject>> bodies;
  for (const MailBody& body : message.bodies) bodies.push_back(BodyPart(body, options, &written));
  GObjectPtr<GMimeObject> entity;
  if (!message.attachments.empty()) {
    std::vector<GObjectPtr<GMimeObject>> parts;
    if (bodies.size() == 1) parts.push_back(std::move(bodies[0]));
    if (bodies.size() > 1) parts.push_back(Multipart("alternative", std::move(bodies), 1, written));
    for (const MailAttachment& attachment : message.attachments) {
      parts.push_back(AttachmentPart(attachment, &written));
    }
    entity = Multipart("mixed", std::move(parts), 0, written);
  } else if (bodies.size() > 1) {
    entity = Multipart("alternative", std::move(bodies), 0, written);
  } else if (bodies.size() == 1) {
    entity = std::move(bodies[0]);
  } else {
    entity =
        Leaf({"text", "plain"}, "", GMIME_CONTENT_ENCODING_DEFAULT, GMIME_CONTENT_ENCODING_7BIT);
    g_mime_object_set_content_type_parameter(entity.get(), "charset", "utf-8");
  }
  GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
  g_mime_object_write_to_stream(entity.get(), CrLfFormat(), stream.get());
  return out + BytesOf(stream.get());
}

}  // namespace device
