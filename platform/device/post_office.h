// The server side of the device's mail: hands each message to its recipients. The device's
// own address delivers into its own mailbox (and so back into the store), the far end
// answers, and any other address bounces with a non-delivery report to a local sender. A
// message larger than the mail system takes (as SMTP's SIZE would refuse it) goes to nobody
// and bounces for every recipient.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/device/device_stats.h"
#include "platform/device/far_end.h"
#include "platform/device/mail_message.h"
#include "platform/device/non_delivery_report.h"

namespace device {

class PostOffice {
 public:
  using Delivery = std::function<void(std::string mime)>;
  // Sees every message put on the wire with the addresses it goes to.
  using WireTap = std::function<void(const std::string& mime, const std::vector<std::string>& to)>;

  // maxBytes: the largest message taken, as it goes on the wire; never above what the
  // device's MIME reader reads (kMaxMailBytes).
  PostOffice(std::string ownAddress, FarEnd* farEnd, Delivery deliverLocal, WireTap tap,
             DeviceCounters* counters, std::uint32_t deviceId, std::size_t maxBytes);

  // Each distinct recipient (compared without regard to case) gets the message once.
  void Post(const std::string& mime, const MailMessage& mail,
            const std::vector<std::string>& recipients);
  std::string NextMessageId();

 private:
  // One line per failed recipient: its address and why.
  using Failure = DeliveryFailure;
  void Bounce(const MailMessage& mail, const std::vector<Failure>& failures);
  void AnswerAtFarEnd(const std::string& mime);

  std::string own_;
  FarEnd* farEnd_;
  Delivery deliverLocal_;
  WireTap tap_;
  DeviceCounters* counters_;
  std::uint32_t deviceId_;
  std::size_t maxBytes_;
  std::uint64_t nextId_ = 1;
};

}  // namespace device
