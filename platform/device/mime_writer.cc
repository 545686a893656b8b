#include "platform/device/mime_writer.h"

#include <string_view>
#include <unordered_set>

#include "platform/device/mime_codecs.h"
#include "platform/device/text_encoding.h"

namespace device {
namespace {

struct Entity {
  std::string headers;  // header lines, each ended by CR LF
  std::string body;
};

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

std::string MediaType(std::string_view type, std::string_view fallback) {
  const std::size_t slash = type.find('/');
  if (slash == std::string_view::npos || !IsToken(type.substr(0, slash)) ||
      !IsToken(type.substr(slash + 1))) {
    return std::string(fallback);
  }
  return LowerAscii(type);
}

// name="value" for printable ASCII, else the RFC 2231 form name*=UTF-8''%XX.
std::string Parameter(std::string_view name, std::string_view value) {
  bool plain = true;
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E) plain = false;
  }
  std::string out = "; ";
  if (plain) {
    out += std::string(name) + "=\"";
    for (char c : value) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }
  constexpr char kHex[] = "0123456789ABCDEF";
  out += std::string(name) + "*=UTF-8''";
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
        std::string_view("!#$&+-.^_`|~").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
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

const char* EncodingName(TransferEncoding encoding) {
  switch (encoding) {
    case TransferEncoding::k7Bit:
      return "7bit";
    case TransferEncoding::k8Bit:
      return "8bit";
    case TransferEncoding::kQuotedPrintable:
      return "quoted-printable";
    case TransferEncoding::kBase64:
      return "base64";
  }
  return "8bit";
}

std::string WithoutFinalBreak(std::string text) {
  if (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0)
    text.resize(text.size() - 2);
  return text;
}

Entity BodyEntity(const MailBody& body, const MimeWriteOptions& options) {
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
  Entity entity;
  entity.headers = "Content-Type: " + MediaType(body.mediaType, "text/plain") +
                   Parameter("charset", charset) + "\r\n";
  entity.headers += std::string("Content-Transfer-Encoding: ") + EncodingName(encoding) + "\r\n";
  switch (encoding) {
    case TransferEncoding::kQuotedPrintable:
      entity.body = QuotedPrintableEncode(body.content, {options.keepTogether});
      break;
    case TransferEncoding::kBase64:
      entity.body = WithoutFinalBreak(Base64Encode(body.content));
      break;
    default:
      entity.body = body.content;
      break;
  }
  return entity;
}

Entity AttachmentEntity(const MailAttachment& attachment) {
  Entity entity;
  const std::string name = CleanValue(attachment.fileName);
  entity.headers = "Content-Type: " + MediaType(attachment.mediaType, "application/octet-stream");
  if (!name.empty()) entity.headers += Parameter("name", name);
  entity.headers += "\r\nContent-Disposition: attachment";
  if (!name.empty()) entity.headers += Parameter("filename", name);
  entity.headers += "\r\nContent-Transfer-Encoding: base64\r\n";
  entity.body = WithoutFinalBreak(Base64Encode(attachment.content));
  return entity;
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
// that no occurrence of the boundary's prefix in the parts begins, found in one pass over
// them (each occurrence rules out at most nine numbers).
Entity Multipart(std::string_view subtype, const std::vector<Entity>& parts, int depth) {
  const std::string prefix = "--=_tarnmail_" + std::to_string(depth) + "_";
  std::unordered_set<unsigned> taken;
  for (const Entity& part : parts) {
    AddClashes(part.body, prefix, &taken);
    AddClashes(part.headers, prefix, &taken);
  }
  unsigned n = 0;
  while (taken.count(n) != 0) ++n;
  const std::string boundary = prefix.substr(2) + std::to_string(n);
  Entity entity;
  entity.headers =
      "Content-Type: multipart/" + std::string(subtype) + "; boundary=\"" + boundary + "\"\r\n";
  for (const Entity& part : parts) {
    entity.body += "--" + boundary + "\r\n" + part.headers + "\r\n" + part.body + "\r\n";
  }
  entity.body += "--" + boundary + "--\r\n";
  return entity;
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

std::string WriteMime(const MailMessage& message, const MimeWriteOptions& options) {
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
    if (IsHeaderName(name)) out += name + ": " + CleanValue(value) + "\r\n";
  }

  std::vector<Entity> bodies;
  for (const MailBody& body : message.bodies) bodies.push_back(BodyEntity(body, options));
  Entity entity;
  if (!message.attachments.empty()) {
    std::vector<Entity> parts;
    if (bodies.size() == 1) parts.push_back(bodies[0]);
    if (bodies.size() > 1) parts.push_back(Multipart("alternative", bodies, 1));
    for (const MailAttachment& attachment : message.attachments) {
      parts.push_back(AttachmentEntity(attachment));
    }
    entity = Multipart("mixed", parts, 0);
  } else if (bodies.size() > 1) {
    entity = Multipart("alternative", bodies, 0);
  } else if (bodies.size() == 1) {
    entity = bodies[0];
  } else {
    entity.headers =
        "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: 7bit\r\n";
  }
  return out + entity.headers + "\r\n" + entity.body;
}

}  // namespace device
