#include "platform/device/mime_headers.h"

#include <algorithm>
#include <utility>

#include "platform/device/mime_codecs.h"
#include "platform/device/text_encoding.h"

namespace device {
namespace {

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

bool IsContentHeader(std::string_view name) {
  return name.size() >= 8 && EqualsNoCase(name.substr(0, 8), "Content-");
}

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

}  // namespace

bool IsMessageFieldHeader(std::string_view name) {
  for (std::string_view known :
       {"From", "To", "Subject", "Date", "Message-ID", "MIME-Version", "Content-Class",
        "Content-Type", "Content-Transfer-Encoding", "Content-Disposition"}) {
    if (EqualsNoCase(name, known)) return true;
  }
  return false;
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
        } else if (!IsMessageFieldHeader(name)) {
          message->extraHeaders.emplace_back(name, std::move(value));
        }
      }
    }
  }
}

}  // namespace device
