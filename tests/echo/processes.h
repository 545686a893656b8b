// Real processes and real servers for the tests of tarnmail-echo: a mail server started by
// scripts/mail-server-start.sh whose two daemons can be killed and started again one by one,
// and child processes (the echo, the simulator) with their output in files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace echo_test {

// A private server in a temporary folder, on three free ports; stopped and removed at the end.
class Server {
 public:
  Server() = default;
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // env: MAIL_DOMAIN, MAIL_RELAY, MAIL_MAX_SIZE for the start script. base 0: free ports.
  bool Start(std::string* error, const std::map<std::string, std::string>& env = {},
             std::uint16_t base = 0);
  void Stop();

  // SIGKILL to Dovecot (IMAP and submission) or OpenSMTPD, and each started again alone.
  void KillImap();
  bool StartImap(std::string* error);
  void KillSmtp();
  bool StartSmtp(std::string* error);
  // Ends every IMAP session of a user on the server's side (doveadm kick).
  bool Kick(const std::string& user);

  const std::string& Dir() const { return dir_; }
  std::uint16_t Base() const { return base_; }
  // Messages in a user's maildir inbox, counted on disk.
  std::size_t InboxCount(const std::string& user) const;
  // Lines of the Dovecot log that contain text.
  std::size_t LogLines(const std::string& text) const;

 private:
  std::string dir_;
  std::uint16_t base_ = 0;
  bool running_ = false;
};

// Three ports in a row that nothing listens on, from a range picked by process id.
std::uint16_t FreeBase(unsigned salt);

class Child {
 public:
  Child() = default;
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Starts argv[0] with the arguments; standard output and error go to files named after tag.
  bool Start(const std::vector<std::string>& argv, const std::string& tag);
  void Signal(int signal);
  // Waits up to seconds; the exit status (128+signal when killed), -1 on time-out.
  int Wait(unsigned seconds);
  bool Running() const { return pid_ > 0; }
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
};

int CountOf(const std::string& text, const std::string& what);

}  // namespace echo_test
