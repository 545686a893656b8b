#include "platform/device/post_office.h"

#include <ctime>

#include "platform/device/mime_reader.h"
#include "platform/device/mime_writer.h"
#include "platform/device/text_encoding.h"

namespace device {

PostOffice::PostOffice(std::string ownAddress, FarEnd* farEnd, Delivery deliverLocal, WireTap tap,
                       DeviceCounters* counters, std::uint32_t deviceId)
    : own_(std::move(ownAddress)),
      farEnd_(farEnd),
      deliverLocal_(std::move(deliverLocal)),
      tap_(std::move(tap)),
      counters_(counters),
      deviceId_(deviceId) {}

std::string PostOffice::NextMessageId() {
  return "<tarnmail." + std::to_string(deviceId_) + "." + std::to_string(nextId_++) + "@localhost>";
}

void PostOffice::Post(const std::string& mime, const MailMessage& mail,
                      const std::vector<std::string>& recipients) {
  std::vector<std::string> distinct;
  for (const std::string& recipient : recipients) {
    bool seen = false;
    for (const std::string& earlier : distinct) seen = seen || EqualsNoCase(earlier, recipient);
    if (!seen) distinct.push_back(recipient);
  }
  if (tap_) tap_(mime, distinct);
  std::vector<std::string> unknown;
  for (const std::string& recipient : distinct) {
    if (EqualsNoCase(recipient, own_)) {
      deliverLocal_(mime);
    } else if (farEnd_ != nullptr && EqualsNoCase(recipient, farEnd_->Address())) {
      AnswerAtFarEnd(mime);
    } else {
      unknown.push_back(recipient);
    }
  }
  if (!unknown.empty()) Bounce(mail, unknown);
}

void PostOffice::AnswerAtFarEnd(const std::string& mime) {
  ++counters_->farEndReceived;
  MailMessage received;
  std::string error;
  if (!ReadMime(mime, &received, &error)) return;
  std::optional<std::string> answer =
      farEnd_->Answer(received, NextMessageId(), std::time(nullptr));
  if (!answer) return;
  ++counters_->farEndAnswered;
  MailMessage parsed;
  ReadMime(*answer, &parsed, &error);
  Post(*answer, parsed, parsed.to);
}

void PostOffice::Bounce(const MailMessage& mail, const std::vector<std::string>& unknown) {
  // Only mail from here bounces: the far end is an automaton and gets no reports.
  if (!EqualsNoCase(mail.from, own_)) return;
  ++counters_->nonDeliveryReports;
  MailMessage report;
  report.from = kPostmasterAddress;
  report.to = {own_};
  report.subject = "Undeliverable: " + mail.subject;
  report.messageId = NextMessageId();
  std::string failed;
  std::string text = "Your message could not be delivered to these recipients:\r\n\r\n";
  for (const std::string& address : unknown) {
    text += "  <" + address + ">: no such mailbox\r\n";
    failed += (failed.empty() ? "" : ", ") + address;
  }
  text += "\r\nSubject: " + mail.subject + "\r\nMessage-ID: " + mail.messageId + "\r\n";
  report.extraHeaders = {{"X-Failed-Recipients", failed.empty() ? "<>" : failed}};
  report.bodies = {{"text/plain", "utf-8", text, TransferEncoding::k8Bit}};
  MimeWriteOptions options;
  options.date = std::time(nullptr);
  const std::string mime = WriteMime(report, options);
  if (tap_) tap_(mime, report.to);
  deliverLocal_(mime);
}

}  // namespace device
