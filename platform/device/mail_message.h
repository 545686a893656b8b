// One mail message as the device's transport renders it and its synchronisation reads it:
// the envelope headers, text bodies and attachments. Texts are UTF-8 unless said otherwise.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace device {

enum class TransferEncoding { k7Bit, k8Bit, kQuotedPrintable, kBase64 };

struct MailBody {
  std::string mediaType = "text/plain";  // or "text/html"
  std::string charset = "utf-8";         // the charset of content, e.g. "utf-16le"
  std::string content;                   // bytes in that charset
  TransferEncoding encoding = TransferEncoding::k8Bit;
};

struct MailAttachment {
  std::string fileName;
  std::string mediaType = "application/octet-stream";
  std::string content;  // the bytes
};

struct MailMessage {
  std::string from;             // an address
  std::vector<std::string> to;  // addresses
  std::string subject;
  std::string date;          // as the header reads
  std::string messageId;     // with its angle brackets
  std::string contentClass;  // the Content-Class header's value; empty when there is none
  std::vector<std::pair<std::string, std::string>> extraHeaders;
  std::vector<MailBody> bodies;  // two or more travel as alternatives
  std::vector<MailAttachment> attachments;
};

}  // namespace device
