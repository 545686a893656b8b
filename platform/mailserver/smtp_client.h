// One SMTP submission connection (libetpan): STARTTLS, the certificate checked, AUTH, then
// messages one after another on the same session. The connection is made on first use and
// again after any failure; a session is also renewed every so many messages, since a relay
// may end long sessions (OpenSMTPD does after 100).
//
// Its waits are socket waits on the real clock (libetpan's), never the platform's clock.
#pragma once

#include <string>
#include <vector>

#include "platform/mailserver/server_settings.h"

struct mailsmtp;

namespace mailserver {

enum class SmtpOutcome {
  kAccepted,
  kRetry,    // the connection failed or the server answered "try later"
  kRefused,  // the server refused the message for good (5xx on MAIL, every RCPT or DATA)
  kLoginFailed,
};

class SmtpClient {
 public:
  SmtpClient(ServerSettings settings, std::string password);
  ~SmtpClient();
  SmtpClient(const SmtpClient&) = delete;
  SmtpClient& operator=(const SmtpClient&) = delete;

  // Connects and logs in unless connected; *error says why not.
  SmtpOutcome Connect(std::string* error);
  SmtpOutcome Send(const std::string& from, const std::vector<std::string>& recipients,
                   const std::string& mime, std::string* error);
  void Disconnect();

 private:
  ServerSettings settings_;
  std::string password_;
  mailsmtp* smtp_ = nullptr;
  unsigned sentOnSession_ = 0;
};

}  // namespace mailserver
