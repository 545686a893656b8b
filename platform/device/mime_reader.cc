#include "platform/device/mime_reader.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "platform/device/mime_codecs.h"
#include "platform/device/mime_writer.h"
#include "platform/device/text_encoding.h"

namespace device {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Content-Type and Content-Disposition: a lower-case value and lower-case parameter names.
struct Structured {
  std::string value;
  std::map<std::string, std::string> params;
};

struct Reader {
  const MimeReadLimits& limits;
  MailMessage* message;
  std::size_t parts = 0;
  std::string error;
};

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (IsBlank(text.front()) || text.front() == '\r' || text.front() == '\n')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The line starting at pos, without its line break; *next is where the following one starts.
std::string_view LineAt(std::string_view text, std::size_t pos, std::size_t* next) {
  const std::size_t lf = text.find('\n', pos);
  std::size_t end = lf == std::string_view::npos ? text.size() : lf;
  *next = lf == std::string_view::npos ? text.size() : lf + 1;
  if (end > pos && text[end - 1] == '\r') --end;
  return text.substr(pos, end - pos);
}

// Splits an entity into its unfolded headers and its body. False when there are too many.
bool SplitEntity(std::string_view text, const MimeReadLimits& limits, Headers* headers,
                 std::string_view* body) {
  std::size_t pos = 0;
  *body = {};
  while (pos < text.size()) {
    std::size_t next = 0;
    const std::string_view line = LineAt(text, pos, &next);
    if (line.empty()) {
      *body = text.substr(next);
      return true;
    }
    if (IsBlank(line.front())) {
      if (!headers->empty()) headers->back().second += std::string(line);
    } else {
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos && colon > 0) {
        if (headers->size() >= limits.maxHeaders) return false;
        headers->emplace_back(std::string(Trim(line.substr(0, colon))),
                              std::string(line.substr(colon + 1)));
      }
    }
    pos = next;
  }
  return true;
}

const std::string* FindHeader(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsNoCase(key, name)) return &value;
  }
  return nullptr;
}

std::string PercentDecode(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

Structured ParseStructured(std::string_view value) {
  Structured result;
  std::size_t i = 0;
  const std::size_t semicolon = value.find(';');
  result.value = LowerAscii(Trim(value.substr(0, semicolon)));
  if (semicolon == std::string_view::npos) return result;
  i = semicolon + 1;
  // name*N[*] pieces of RFC 2231 continuations, by name and number.
  std::map<std::string, std::map<int, std::pair<std::string, bool>>> pieces;
  while (i < value.size()) {
    while (i < value.size() && (IsBlank(value[i]) || value[i] == ';')) ++i;
    const std::size_t equals = value.find('=', i);
    if (equals == std::string_view::npos) break;
    std::string name = LowerAscii(Trim(value.substr(i, equals - i)));
    i = equals + 1;
    while (i < value.size() && IsBlank(value[i])) ++i;
    std::string text;
    if (i < value.size() && value[i] == '"') {
      ++i;
      while (i < value.size() && value[i] != '"') {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        text += value[i];
        ++i;
      }
      if (i < value.size()) ++i;  // the closing quote
      const std::size_t end = value.find(';', i);
      i = end == std::string_view::npos ? value.size() : end;
    } else {
      const std::size_t end = value.find(';', i);
      text = std::string(Trim(value.substr(i, end == std::string_view::npos ? end : end - i)));
      i = end == std::string_view::npos ? value.size() : end;
    }
    const bool extended = !name.empty() && name.back() == '*';
    if (extended) name.pop_back();
    const std::size_t star = name.find('*');
    int number = 0;
    if (star != std::string::npos) {
      const std::string digits = name.substr(star + 1);
      name.resize(star);
      if (digits.empty() || digits.size() > 3 ||
          !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      number = std::stoi(digits);
    }
    if (name.empty()) continue;
    if (star == std::string::npos && !extended) {
      result.params.emplace(name, text);
    } else {
      pieces[name][number] = {text, extended};
    }
  }
  for (auto& [name, parts] : pieces) {
    std::string charset;
    std::string bytes;
    for (auto& [number, piece] : parts) {
      std::string_view text = piece.first;
      if (piece.second && number == 0) {
        // charset'language'value
        const std::size_t q1 = text.find('\'');
        const std::size_t q2 = q1 == std::string_view::npos ? q1 : text.find('\'', q1 + 1);
        if (q2 != std::string_view::npos) {
          charset = LowerAscii(text.substr(0, q1));
          text = text.substr(q2 + 1);
        }
      }
      bytes += piece.second ? PercentDecode(text) : std::string(text);
    }
    std::string decoded =
        charset.empty() || EqualsNoCase(charset, "utf-8") || EqualsNoCase(charset, "us-ascii")
            ? bytes
            : Utf16ToUtf8(DecodeCharset(bytes, charset));
    result.params[name] = std::move(decoded);  // the RFC 2231 form wins over a plain one
  }
  return result;
}

std::string Param(const Structured& s, const std::string& name) {
  const auto found = s.params.find(name);
  return found == s.params.end() ? std::string() : found->second;
}

// The parts of a multipart body; the line break in front of a delimiter belongs to it.
std::vector<std::string_view> SplitMultipart(std::string_view body, std::string_view boundary) {
  std::vector<std::string_view> parts;
  const std::string delimiter = "--" + std::string(boundary);
  std::size_t pos = 0;
  std::size_t partStart = std::string_view::npos;
  while (pos < body.size()) {
    std::size_t next = 0;
    const std::string_view line = LineAt(body, pos, &next);
    if (line.size() >= delimiter.size() && line.substr(0, delimiter.size()) == delimiter) {
      std::string_view rest = line.substr(delimiter.size());
      const bool close = rest.size() >= 2 && rest.substr(0, 2) == "--";
      if (close) rest.remove_prefix(2);
      if (Trim(rest).empty()) {
        if (partStart != std::string_view::npos) {
          std::size_t end = pos;
          if (end > partStart && body[end - 1] == '\n') --end;
          if (end > partStart && body[end - 1] == '\r') --end;
          parts.push_back(body.substr(partStart, end - partStart));
        }
        if (close) return parts;
        partStart = next;
      }
    }
    pos = next;
  }
  // No closing delimiter: the last part runs to the end.
  if (partStart != std::string_view::npos && partStart <= body.size()) {
    parts.push_back(body.substr(partStart));
  }
  return parts;
}

TransferEncoding EncodingOf(std::string_view name) {
  if (EqualsNoCase(name, "quoted-printable")) return TransferEncoding::kQuotedPrintable;
  if (EqualsNoCase(name, "base64")) return TransferEncoding::kBase64;
  if (EqualsNoCase(name, "8bit") || EqualsNoCase(name, "binary")) return TransferEncoding::k8Bit;
  return TransferEncoding::k7Bit;
}

std::string Decode(std::string_view body, TransferEncoding encoding) {
  switch (encoding) {
    case TransferEncoding::kQuotedPrintable:
      return QuotedPrintableDecode(body);
    case TransferEncoding::kBase64:
      return Base64Decode(body);
    default:
      return std::string(body);
  }
}

bool ReadEntity(Reader& reader, const Headers& headers, std::string_view body, int depth);

bool ReadPart(Reader& reader, std::string_view text, int depth) {
  Headers headers;
  std::string_view body;
  if (!SplitEntity(text, reader.limits, &headers, &body)) {
    reader.error = "too many header lines in a part";
    return false;
  }
  return ReadEntity(reader, headers, body, depth);
}

bool ReadEntity(Reader& reader, const Headers& headers, std::string_view body, int depth) {
  if (++reader.parts > reader.limits.maxParts) {
    reader.error = "too many parts";
    return false;
  }
  const std::string* typeHeader = FindHeader(headers, "Content-Type");
  const Structured type = ParseStructured(typeHeader ? *typeHeader : "text/plain");
  const std::string mediaType = type.value.empty() ? "text/plain" : type.value;
  const std::string boundary = Param(type, "boundary");
  if (StartsWithNoCase(mediaType, "multipart/") && !boundary.empty() && boundary.size() <= 200 &&
      depth < reader.limits.maxDepth) {
    for (std::string_view part : SplitMultipart(body, boundary)) {
      if (!ReadPart(reader, part, depth + 1)) return false;
    }
    return true;
  }
  const std::string* encodingHeader = FindHeader(headers, "Content-Transfer-Encoding");
  const TransferEncoding encoding =
      EncodingOf(encodingHeader ? Trim(*encodingHeader) : std::string_view());
  const std::string* dispositionHeader = FindHeader(headers, "Content-Disposition");
  const Structured disposition =
      ParseStructured(dispositionHeader ? *dispositionHeader : std::string());
  std::string fileName = Param(disposition, "filename");
  if (fileName.empty()) fileName = Param(type, "name");
  fileName = DecodeHeaderText(fileName);

  const bool text = mediaType == "text/plain" || mediaType == "text/html";
  if (text && disposition.value != "attachment" && fileName.empty()) {
    MailBody mailBody;
    mailBody.mediaType = mediaType;
    const std::string charset = LowerAscii(Param(type, "charset"));
    mailBody.charset = charset.empty() ? "us-ascii" : charset;
    mailBody.encoding = encoding;
    mailBody.content = Decode(body, encoding);
    reader.message->bodies.push_back(std::move(mailBody));
  } else {
    MailAttachment attachment;
    attachment.fileName = std::move(fileName);
    attachment.mediaType = mediaType;
    attachment.content = Decode(body, encoding);
    reader.message->attachments.push_back(std::move(attachment));
  }
  return true;
}

bool IsEnvelopeHeader(std::string_view name) {
  for (std::string_view known :
       {"From", "To", "Subject", "Date", "Message-ID", "MIME-Version", "Content-Class",
        "Content-Type", "Content-Transfer-Encoding", "Content-Disposition"}) {
    if (EqualsNoCase(name, known)) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> ParseAddressList(std::string_view value) {
  std::vector<std::string> addresses;
  std::string item;
  bool quoted = false;
  int angle = 0;
  int comment = 0;
  auto finish = [&]() {
    std::string_view text = Trim(item);
    const std::size_t open = text.rfind('<');
    if (open != std::string_view::npos) {
      const std::size_t close = text.find('>', open);
      text = text.substr(open + 1, close == std::string_view::npos ? close : close - open - 1);
    } else {
      // "Group: a, b;" keeps only the addresses.
      const std::size_t colon = text.find(':');
      if (colon != std::string_view::npos) text = text.substr(colon + 1);
      if (!text.empty() && text.back() == ';') text.remove_suffix(1);
    }
    text = Trim(text);
    if (!text.empty()) addresses.emplace_back(text);
    item.clear();
  };
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (comment > 0) {
      if (c == '\\')
        ++i;
      else if (c == '(')
        ++comment;
      else if (c == ')')
        --comment;
      continue;
    }
    if (quoted) {
      if (c == '\\' && i + 1 < value.size()) {
        item += value[++i];
        continue;
      }
      if (c == '"') quoted = false;
      item += c;
      continue;
    }
    if (c == '"') quoted = true;
    if (c == '(') {
      comment = 1;
      continue;
    }
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == ',' && angle == 0) {
      finish();
      continue;
    }
    item += c;
  }
  finish();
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
  Headers headers;
  std::string_view body;
  if (!SplitEntity(raw, limits, &headers, &body)) {
    *error = "too many header lines";
    return false;
  }
  Reader reader{limits, message, 0, {}};
  if (!ReadEntity(reader, headers, body, 0)) {
    *message = MailMessage{};
    *error = reader.error;
    return false;
  }
  for (const auto& [name, value] : headers) {
    const std::string_view text = Trim(value);
    if (EqualsNoCase(name, "From") && message->from.empty()) {
      const std::vector<std::string> from = ParseAddressList(text);
      if (!from.empty()) message->from = from[0];
    } else if (EqualsNoCase(name, "To")) {
      for (std::string& address : ParseAddressList(text)) message->to.push_back(std::move(address));
    } else if (EqualsNoCase(name, "Subject")) {
      message->subject = DecodeHeaderText(text);
    } else if (EqualsNoCase(name, "Date")) {
      message->date = std::string(text);
    } else if (EqualsNoCase(name, "Message-ID")) {
      message->messageId = std::string(text);
    } else if (EqualsNoCase(name, "Content-Class")) {
      message->contentClass = std::string(text);
    } else if (!IsEnvelopeHeader(name)) {
      message->extraHeaders.emplace_back(name, std::string(text));
    }
  }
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
