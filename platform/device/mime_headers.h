// The MIME reader's reading of a mail's own header section, from the header lists GMime
// parsed: addresses, subject and the other fields the device keeps, each value as it came.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/device/mail_message.h"
#include "platform/device/mime_gmime.h"

namespace device {

// The lists of a mail's own header section, in their order: one when the mail was parsed as a
// part, the message's and its part's when GMime parsed a message.
using HeaderLists = std::vector<GMimeHeaderList*>;

// The header section's own fields, the Content-* ones last (as GMime files them with the
// top-level part). Each value is read once, as it came: the text is decoded by the device's
// own decoder (see DecodeHeaderText).
void ReadHeaders(const HeaderLists& lists, MailMessage* message);

// A header the message carries in its own fields or that its MIME structure makes: the reader
// keeps every other header as an extra one, the writer writes no extra header of these names.
bool IsMessageFieldHeader(std::string_view name);

// The mailboxes of list, those in groups too, appended to out.
void AddAddresses(InternetAddressList* list, std::vector<std::string>* out);

}  // namespace device
