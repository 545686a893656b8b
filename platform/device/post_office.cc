/*
 * Routes a rendered message to local delivery, the far end or a bounce. Post drops repeated
 * recipients, refuses oversized mail, shows the message to the tap and then serves the recipients
 * one by one. An answer from the far end goes back through Post and meets the same checks, while a
 * report goes straight to local delivery.
 */
#include "platform/device/post_office.h"

#include <algorithm>
#include <ctime>

#include "platform/device/mime_reader.h"
#include "platform/device/mime_writer.h"
#include "platform/device/non_delivery_report.h"
#include "platform/device/text_encoding.h"

namespace device {

PostOffice::PostOffice(std::string ownAddress, FarEnd* farEnd, Delivery deliverLocal, WireTap tap,
                       DeviceCounters* counters, std::uint32_t deviceId, std::size_t maxBytes)
    : own_(std::move(ownAddress)),
      farEnd_(farEnd),
      deliverLocal_(std::move(deliverLocal)),
      tap_(std::move(tap)),
      counters_(counters),
      deviceId_(deviceId),
      maxBytes_(std::min(maxBytes, kMaxMailBytes)) {}

std::string PostOffice::NextMessageId() {
  // Posted mail, far-end answers and reports draw on one counter that starts at 1, so device 7
  // begins with "<tarnmail.7.1@localhost>".
  return "<tarnmail." + std::to_string(deviceId_) + "." + std::to_string(nextId_++) + "@localhost>";
}

void PostOffice::Post(const std::string& mime, const MailMessage& mail,
                      const std::vector<std::string>& recipients) {
  std::vector<std::string> distinct;
  for (const std::string& recipient : recipients) {
    bool seen = false;
    // The first spelling and the order are kept: A@x, a@x, b@x becomes A@x, b@x.
    for (const std::string& earlier : distinct) seen = seen || EqualsNoCase(earlier, recipient);
    if (!seen) distinct.push_back(recipient);
  }
  // A message of exactly maxBytes_ still passes. The test stands before the tap, so refused mail
  // does not show up as sent.
  if (mime.size() > maxBytes_) {
    // Refused before it goes anywhere, as a server that advertises SIZE refuses it.
    const std::string why = "message too large (" + std::to_string(mime.size()) +
                            " bytes; this mail system takes at most " + std::to_string(maxBytes_) +
                            ")";
    std::vector<Failure> failures;
    for (const std::string& recipient : distinct) failures.push_back({recipient, why});
    Bounce(mail, failures);
    return;
  }
  if (tap_) tap_(mime, distinct);
  std::vector<Failure> unknown;
  for (const std::string& recipient : distinct) {
    if (EqualsNoCase(recipient, own_)) {
      deliverLocal_(mime);
    } else if (farEnd_ != nullptr && EqualsNoCase(recipient, farEnd_->Address())) {
      AnswerAtFarEnd(mime);
    } else {
      // Collected rather than bounced here, so one message yields one report naming all its
      // unknown recipients.
      unknown.push_back({recipient, "no such mailbox"});
    }
  }
  if (!unknown.empty()) Bounce(mail, unknown);
}

void PostOffice::AnswerAtFarEnd(const std::string& mime) {
  ++counters_->farEndReceived;
  MailMessage received;
  std::string error;
  // Mail that cannot be parsed counts as received but gets no answer.
  if (!ReadMime(mime, &received, &error)) return;
  std::optional<std::string> answer =
      farEnd_->Answer(received, NextMessageId(), std::time(nullptr));
  if (!answer) return;
  ++counters_->farEndAnswered;
  MailMessage parsed;
  ReadMime(*answer, &parsed, &error);
  // The answer's own To header decides where it goes.
  Post(*answer, parsed, parsed.to);
}

void PostOffice::Bounce(const MailMessage& mail, const std::vector<Failure>& failures) {
  // Only mail from here bounces: the far end is an automaton and gets no reports.
  if (!EqualsNoCase(mail.from, own_)) return;
  ++counters_->nonDeliveryReports;
  const std::string mime =
      WriteNonDeliveryReport(mail, own_, NextMessageId(), failures, std::time(nullptr));
  if (tap_) tap_(mime, {own_});
  // Bypasses Post, so a report cannot set off another bounce.
  deliverLocal_(mime);
}

}  // namespace device
