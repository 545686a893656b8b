// Reads Internet mail into a MailMessage with GMime: headers (unfolded, encoded words decoded),
// nested multiparts, base64 and quoted-printable, texts in other charsets than the device reads
// converted to UTF-8. Made for mail from anywhere: every read is bounded by the input and the
// limits below, and whatever cannot be understood is kept as data (an unknown part becomes an
// attachment) rather than trusted.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/device/mail_message.h"

namespace device {

// The largest mail the device reads, as it comes over the wire (after base64: an attachment of
// about 47 MiB fills it). The post office refuses larger mail with a report, so none reaches
// the reader only to be stored unreadable.
inline constexpr std::size_t kMaxMailBytes = 64u << 20;

struct MimeReadLimits {
  std::size_t maxBytes = kMaxMailBytes;
  std::size_t maxHeaders = 1000;  // per header section
  std::size_t maxParts = 1000;    // leaf and multipart entities together
  int maxDepth = 16;              // a multipart deeper than this is kept as one attachment
  // Multipart declarations (Content-Type lines naming a multipart type) before parsing begins:
  // the parser compares every line that starts with "--" with the boundary of each multipart
  // around it, down to 1,024 levels, so mail nested that deep costs some 300 times a plain
  // byte per byte. Mail with more is refused unparsed.
  std::size_t maxMultiparts = 64;
};

// False, with a reason in *error, when the input exceeds a limit; message is then empty. A
// message is also refused when WriteMime could not write it back within the same header and
// part limits, so that whatever this reads, written again, reads again: its extra headers
// leave room for the writer's own lines, its bodies and attachments for its wrappers.
// (Written again, a message may grow beyond maxBytes: quoted-printable may take three bytes
// for one.)
bool ReadMime(std::string_view raw, MailMessage* message, std::string* error,
              const MimeReadLimits& limits = {});

// The addresses of an address header: "Name <a@b>, c@d" gives a@b and c@d.
std::vector<std::string> ParseAddressList(std::string_view value);

}  // namespace device
