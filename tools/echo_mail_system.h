// The mail system of tarnmail-echo's device: the real mail server's backend, with two things
// the echo needs on top.
//   - Answers go out in the form their subject asks for (";AF=utf16;", "8bit", "html" or
//     "mime"): the text the library put in the body is written as the simulator's far end
//     writes its answers, so the device that asked stores it as it would store those. A
//     subject that asks for nothing leaves the device's own rendering as it is.
//   - It tells what the server has taken: an answer counts as out once the submission server
//     accepted it (until then it lives only in the process's store), and a removal counts as
//     done once it reached the server. The echo removes a message only after its answer is
//     out, and waits for its removals before it closes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/device/device_lock.h"
#include "platform/device/far_end.h"
#include "platform/device/mail_system.h"
#include "platform/mailserver/mail_server_system.h"

namespace echo {

// The form a subject asks for, or nothing.
std::optional<device::BodyForm> AskedForm(const std::string& subject);

// What the echo's application and its device's mail system share; lives as long as both.
class OutTracker {
 public:
  // The answer to recipient with this subject was accepted by the server.
  void Accepted(const std::string& recipient, const std::string& subject);
  // Takes one acceptance of such an answer; false when there is none (yet).
  bool TakeAccepted(const std::string& recipient, const std::string& subject);

  void SetSystem(mailserver::MailServerSystem* system);
  void Removing(const std::string& serverRef);
  // Removals handed to the mail system that have not reached the server yet.
  std::size_t RemovalsPending();

 private:
  device::DeviceLock lock_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> accepted_;
  mailserver::MailServerSystem* system_ = nullptr;
  std::vector<std::string> removing_;
};

class EchoMailSystem : public device::MailSystem {
 public:
  EchoMailSystem(mailserver::ServerSettings settings, std::shared_ptr<OutTracker> tracker);
  ~EchoMailSystem() override;

  HRESULT Open(const device::MailSystemHost& host, std::string* error) override;
  void Close() override;
  std::string NextMessageId() override { return inner_.NextMessageId(); }
  device::SendResult Send(const std::string& mime, const device::MailMessage& mail,
                          const std::vector<std::string>& recipients) override;
  std::optional<std::string> FetchRest(const std::string& serverRef) override {
    return inner_.FetchRest(serverRef);
  }
  void Stored(const std::string& serverRef, mapi::admin::ObjectId entry) override {
    inner_.Stored(serverRef, entry);
  }
  void Remove(const std::string& serverRef, bool movedToDeletedItems) override;
  void SyncServiceFolder(bool on) override { inner_.SyncServiceFolder(on); }

 private:
  mailserver::MailServerSystem inner_;
  std::shared_ptr<OutTracker> tracker_;
  std::vector<device::FarEnd> writers_;  // one per form, by BodyForm
};

}  // namespace echo
