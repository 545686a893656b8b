/*
 * Routes submitted mail through a post office that hands incoming MIME back by callback; Send and
 * NextMessageId work only between Open and Close, while post_ is set.
 */
#include "platform/device/local_mail_system.h"

namespace device {

LocalMailSystem::LocalMailSystem(LocalMailOptions options) : options_(std::move(options)) {}

HRESULT LocalMailSystem::Open(const MailSystemHost& host, std::string*) {
  // Unsigned arithmetic, so a large seed wraps; the default 1 gives 7920.
  farEnd_ = std::make_unique<FarEnd>(options_.farEndAddress, options_.answerForms,
                                     options_.chooseAnswerForm, options_.seed * 7919u + 1u);
  // Copied so the stored callback does not depend on the host reference.
  auto deliver = host.deliver;
  post_ = std::make_unique<PostOffice>(
      host.ownAddress, farEnd_.get(),
      [deliver](std::string mime) {
        deliver(InboundMail{std::move(mime), {}, false});
      },
      host.tap, host.counters, host.device, options_.maxMessageBytes);
  return S_OK;
}

void LocalMailSystem::Close() {
  // The post office was given a raw pointer to the far end, so it goes first.
  post_.reset();
  farEnd_.reset();
}

std::string LocalMailSystem::NextMessageId() {
  return post_->NextMessageId();
}

SendResult LocalMailSystem::Send(const std::string& mime, const MailMessage& mail,
                                 const std::vector<std::string>& recipients) {
  post_->Post(mime, mail, recipients);
  return SendResult::kAccepted;
}

}  // namespace device
