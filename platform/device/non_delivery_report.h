// The non-delivery report a mail system sends back to a sender whose message it could not
// deliver: from the postmaster, "Undeliverable: " and the subject, a line per recipient with
// the reason, and the original's subject and Message-ID. The in-process post office and the
// real-server backend write the same report.
#pragma once

#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "platform/device/mail_message.h"

namespace device {

inline constexpr char kPostmasterAddress[] = "postmaster@localhost";

// (recipient, why it could not be delivered)
using DeliveryFailure = std::pair<std::string, std::string>;

// The report as MIME, to `to`, with the given Message-ID and date.
std::string WriteNonDeliveryReport(const MailMessage& original, const std::string& to,
                                   const std::string& messageId,
                                   const std::vector<DeliveryFailure>& failures, std::time_t date);

}  // namespace device
