// Renders a MailMessage as Internet mail (RFC 5322 with MIME): the envelope headers, a single
// text part, alternatives, or a multipart/mixed message whose attachments travel in base64.
// The envelope lines are the device's own; GMime builds and writes the MIME entity behind them,
// with the device's quoted-printable where a body travels in it.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/device/mail_message.h"

namespace device {

struct MimeWriteOptions {
  // The Date header when the message has none.
  std::time_t date = 0;
  // Texts that quoted-printable line breaks must not split.
  std::vector<std::string> keepTogether;
};

// What WriteMime adds to a message's own lines and parts, which the reader counts against its
// limits: at most nine header lines in front of the extra headers (From, To, Subject, Date,
// Message-ID, MIME-Version, Content-Class, Content-Type, Content-Transfer-Encoding), and at
// most two multipart entities around the bodies and attachments.
inline constexpr std::size_t kWrittenHeaderLines = 9;
inline constexpr std::size_t kWrittenWrappers = 2;

// "Tue, 22 Dec 2026 14:36:42 +0000".
std::string FormatMailDate(std::time_t time);

// Whether text can travel in 8bit: no NUL, CR and LF only as pairs, lines of at most 998
// bytes.
bool FitsEightBit(std::string_view text);

// Header values lose CR and LF, so no value can start a header of its own. A body asked for
// in 7bit or 8bit that does not fit that encoding (NUL, a lone CR or LF, a line over 998
// bytes, 8-bit bytes in 7bit, UTF-16) is written in quoted-printable, or base64 for UTF-16.
std::string WriteMime(const MailMessage& message, const MimeWriteOptions& options = {});

}  // namespace device
