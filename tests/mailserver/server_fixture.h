// A private mail server for one test suite: scripts/mail-server-start.sh in a fresh temporary
// folder on free ports, stopped (and the folder removed) by the fixture. Where the server
// cannot start here (no Dovecot or OpenSMTPD, not root) a test skips with the reason.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/mailserver/server_settings.h"

namespace mailserver_test {

class MailServer {
 public:
  MailServer() = default;
  ~MailServer();
  MailServer(const MailServer&) = delete;
  MailServer& operator=(const MailServer&) = delete;

  // Makes the folder, finds free ports and starts; false with the script's reason. env:
  // options of the start script (MAIL_ACL, MAIL_RAWLOG...), kept for restarts.
  bool Start(std::string* error, const std::map<std::string, std::string>& env = {});
  // SIGKILL to both daemons (fast) or SIGTERM; the folder and its mail stay.
  void Stop(bool fast = true);
  bool Restart(std::string* error);

  const std::string& Dir() const { return dir_; }
  std::uint16_t ImapPort() const { return base_; }
  std::uint16_t SmtpPort() const { return static_cast<std::uint16_t>(base_ + 1); }
  std::uint16_t SubmissionPort() const { return static_cast<std::uint16_t>(base_ + 2); }

  // Settings for a device logged in as user, its state under the server's folder.
  mailserver::ServerSettings SettingsFor(const std::string& user) const;
  std::string PasswordFile(const std::string& user) const { return dir_ + "/pass/" + user; }
  // Messages in a user's maildir folder ("" the inbox), read from the disk.
  std::size_t CountOnDisk(const std::string& user, const std::string& folder = "") const;
  // Puts a message file into a user's maildir folder ("" the inbox) as local delivery
  // would, making the folder (Maildir++) when it is missing; false when it cannot.
  bool PutOnDisk(const std::string& user, const std::string& folder, const std::string& name,
                 const std::string& text) const;
  bool FolderOnDisk(const std::string& user, const std::string& folder) const;
  // The files of those messages, read whole.
  std::vector<std::string> ReadOnDisk(const std::string& user,
                                      const std::string& folder = "") const;

 private:
  bool RunStart(std::string* error);

  std::string dir_;
  std::string env_;  // before the start script's command
  std::uint16_t base_ = 0;
  bool running_ = false;
};

// Runs a command through the shell; its exit status and (stdout+stderr) output.
int RunCommand(const std::string& command, std::string* output);

}  // namespace mailserver_test
