// Reads a submitted store message into the mail the transport sends: subject, the
// content-class line (property 0x8110001F) as a header, the text bodies, and every attachment.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/device/mail_message.h"
#include "platform/mapi/admin.h"

namespace device {

struct OutgoingMail {
  MailMessage mail;
  // Every recipient's address as the store holds it, trimmed; empty ones stay (and bounce).
  std::vector<std::string> recipients;
};

// from: the device's own address. Plain text travels as UTF-8 in textEncoding; a UTF-16 body
// that is not well-formed text (a lone surrogate, a NUL) travels as UTF-16 so that every code
// unit arrives.
OutgoingMail ReadOutgoingMail(mapi::admin::ObjectId message, const std::string& from,
                              TransferEncoding textEncoding);

// "Content-Class: urn:x" gives "urn:x"; a line of another header, or none, gives "".
std::string ContentClassFromLine(std::u16string_view line);

}  // namespace device
