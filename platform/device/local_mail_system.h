// The device's default mail system: the in-process post office and the far end behind it.
// Everything is delivered at once and nothing is kept on a server, so a partial download
// and a removal have nothing to do here.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/device/far_end.h"
#include "platform/device/mail_system.h"
#include "platform/device/mime_reader.h"
#include "platform/device/post_office.h"

namespace device {

struct LocalMailOptions {
  std::string farEndAddress = "echo@localhost";
  std::vector<BodyForm> answerForms;
  AnswerFormChooser chooseAnswerForm;
  std::uint32_t seed = 1;
  std::size_t maxMessageBytes = kMaxMailBytes;  // larger mail bounces
};

class LocalMailSystem : public MailSystem {
 public:
  explicit LocalMailSystem(LocalMailOptions options);

  HRESULT Open(const MailSystemHost& host, std::string* error) override;
  void Close() override;
  std::string NextMessageId() override;
  SendResult Send(const std::string& mime, const MailMessage& mail,
                  const std::vector<std::string>& recipients) override;
  std::optional<std::string> FetchRest(const std::string&) override { return std::nullopt; }
  void Stored(const std::string&, mapi::admin::ObjectId) override {}
  void Remove(const std::string&, bool) override {}

 private:
  LocalMailOptions options_;
  std::unique_ptr<FarEnd> farEnd_;
  std::unique_ptr<PostOffice> post_;
};

}  // namespace device
