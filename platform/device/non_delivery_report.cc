/*
 * Builds the bounce as an ordinary MailMessage with one plain-text body and lets WriteMime render
 * it.
 */
#include "platform/device/non_delivery_report.h"

#include "platform/device/mime_writer.h"

namespace device {

std::string WriteNonDeliveryReport(const MailMessage& original, const std::string& to,
                                   const std::string& messageId,
                                   const std::vector<DeliveryFailure>& failures, std::time_t date) {
  MailMessage report;
  report.from = kPostmasterAddress;
  report.to = {to};
  report.subject = "Undeliverable: " + original.subject;
  report.messageId = messageId;
  std::string failed;
  std::string text = "Your message could not be delivered to these recipients:\r\n\r\n";
  for (const auto& [address, why] : failures) {
    text += "  <" + address + ">: " + why + "\r\n";
    // Failures for a@x and b@x give two body lines but one header value, "a@x, b@x".
    failed += (failed.empty() ? "" : ", ") + address;
  }
  text += "\r\nSubject: " + original.subject + "\r\nMessage-ID: " + original.messageId + "\r\n";
  // With no failures, or with only empty addresses, the header still carries a value, "<>".
  report.extraHeaders = {{"X-Failed-Recipients", failed.empty() ? "<>" : failed}};
  report.bodies = {{"text/plain", "utf-8", text, TransferEncoding::k8Bit}};
  MimeWriteOptions options;
  // The report sets no date of its own, so WriteMime takes it from the options.
  options.date = date;
  return WriteMime(report, options);
}

}  // namespace device
