// The far end on a real mail server: a second account (echo@localhost by default) watched
// over its own IMAP connection, whose every transport message is answered by the device's
// FarEnd automaton and sent back by SMTP submission, then removed from its inbox (by UID).
// It runs a thread of its own and, like the rest of this backend, waits on the real clock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/ce/kernel.h"
#include "platform/device/device_lock.h"
#include "platform/device/far_end.h"
#include "platform/mailserver/imap_client.h"
#include "platform/mailserver/server_settings.h"
#include "platform/mailserver/smtp_client.h"

namespace mailserver {

class ServerFarEnd {
 public:
  ServerFarEnd(ServerSettings settings, std::vector<device::BodyForm> forms,
               device::AnswerFormChooser chooser, std::uint32_t seed);
  ~ServerFarEnd();
  ServerFarEnd(const ServerFarEnd&) = delete;
  ServerFarEnd& operator=(const ServerFarEnd&) = delete;

  // Logs in (both services) and starts answering; false with the reason.
  bool Start(std::string* error);
  void Stop();
  std::uint64_t Answered() const;

 private:
  static DWORD Thread(void* self);
  void Run();
  bool Round(bool* found);

  ServerSettings settings_;
  std::unique_ptr<device::FarEnd> farEnd_;
  std::unique_ptr<ImapClient> imap_;
  std::unique_ptr<SmtpClient> smtp_;
  std::uint64_t nextId_ = 1;
  std::string idPrefix_;
  mutable device::DeviceLock lock_;  // guards stop_ and answered_
  bool stop_ = false;
  std::uint64_t answered_ = 0;
  HANDLE thread_ = nullptr;
};

}  // namespace mailserver
