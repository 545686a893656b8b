/*
 * Runs a real mail server for a test through the project's start and stop scripts, with everything
 * it owns in one temporary folder. Start makes the folder and looks for free ports, and RunStart
 * launches the server on them; Restart uses the same folder, ports and environment again, so
 * settings handed out earlier stay valid. The disk methods go round IMAP and work on the mail
 * folders directly, which lets a test compare what the server stores with what the device shows.
 */
#include "tests/mailserver/server_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/dovecot_dotlocks.h"
#include "tests/support/loopback_port.h"

namespace mailserver_test {
namespace fs = std::filesystem;

int RunCommand(const std::string& command, std::string* output) {
  // Output goes through a file, not a pipe: the daemons a start leaves running would hold a
  // pipe open and a read would never end.
  char name[] = "/tmp/tarnmail-command-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return -1;
  // Only the name is needed, since the shell opens the file again itself.
  close(fd);
  const int status = std::system((command + " </dev/null >" + name + " 2>&1").c_str());
  std::ifstream in(name);
  std::ostringstream text;
  text << in.rdbuf();
  *output = text.str();
  std::remove(name);
  // -1 stands for a command ended by a signal as well as for a missing output file, so it never
  // equals an exit status.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

MailServer::~MailServer() {
  // The server has to be down before its folder is removed, or it could still write there.
  Stop(true);
  if (!dir_.empty() && std::getenv("TARNMAIL_KEEP_SERVER_DIR") == nullptr) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

bool MailServer::Start(std::string* error, const std::map<std::string, std::string>& env) {
  // Builds a prefix for the shell command, such as "MAIL_ACL='yes' MAIL_RAWLOG='yes' ". It is kept
  // in a member so that Restart passes the same variables.
  for (const auto& [name, value] : env) env_ += name + "='" + value + "' ";
  char pattern[] = "/tmp/tarnmail-server-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *error = "cannot make a temporary folder";
    return false;
  }
  dir_ = pattern;
  // Ports by process id, so that suites running side by side start apart.
  for (int attempt = 0; attempt < 20; ++attempt) {
    // Process 1000 gives 53000 % 400 = 200 and so base 40000; its second attempt gives 397 and
    // 59703. The highest possible base is 59927, which fits 16 bits. As 53 and 400 share no
    // factor, process ids less than 400 apart begin in different blocks of 100 ports.
    base_ = static_cast<std::uint16_t>(20000 + ((getpid() * 53 + attempt * 997) % 400) * 100 +
                                       (attempt % 10) * 3);
    if (!LoopbackPortFree(base_) || !LoopbackPortFree(SmtpPort()) ||
        !LoopbackPortFree(SubmissionPort()))
      continue;
    if (RunStart(error)) return true;
    if (error->find("did not come up") == std::string::npos) return false;  // not a port clash
  }
  return false;
}

bool MailServer::RunStart(std::string* error) {
  std::string output;
  const int status = RunCommand(env_ + TARNMAIL_SOURCE_DIR "/scripts/mail-server-start.sh " + dir_ +
                                    " " + std::to_string(base_),
                                &output);
  running_ = status == 0;
  if (!running_) *error = "the mail server could not start here: " + output;
  return running_;
}

void MailServer::Stop(bool fast) {
  // Makes a second call harmless, such as the destructor's after a test has stopped the server
  // itself.
  if (!running_) return;
  std::string output;
  RunCommand(std::string(TARNMAIL_SOURCE_DIR "/scripts/mail-server-stop.sh ") + dir_ +
                 (fast ? " fast" : ""),
             &output);
  running_ = false;
}

bool MailServer::Restart(std::string* error) {
  Stop(true);
  // Has to come between the stop and the start: the new server would find the old locks and could
  // wait on them.
  RemoveDovecotDotlocks(dir_ + "/mail");  // what the killed server left
  return RunStart(error);
}

mailserver::ServerSettings MailServer::SettingsFor(const std::string& user) const {
  mailserver::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.imapPort = ImapPort();
  settings.submissionPort = SubmissionPort();
  settings.user = user;
  settings.address = user + "@localhost";
  settings.passwordFile = PasswordFile(user);
  settings.caFile = dir_ + "/cert.pem";
  // The device's sync state lies beside the server's files, so it survives a Restart and goes with
  // the folder.
  settings.stateDir = dir_;
  // Short values keep tests quick; a test that must tell a prompt reaction from the end of an IDLE
  // sets a longer one.
  settings.idleSeconds = 2;
  settings.networkTimeoutSeconds = 5;
  return settings;
}

std::vector<std::string> MailServer::ReadOnDisk(const std::string& user,
                                                const std::string& folder) const {
  std::vector<std::string> out;
  // The inbox is the user's folder itself and others are dotted subfolders: "Sent" of bob is
  // mail/bob/.Sent.
  const std::string base = dir_ + "/mail/" + user + (folder.empty() ? "" : "/." + folder);
  // In a Maildir, new holds mail no session has picked up and cur the rest; tmp is left out
  // because its files are still being written. A missing folder gives an empty result, and the
  // order is whatever the directory yields.
  for (const char* sub : {"/new", "/cur"}) {
    std::error_code ignored;
    for (const auto& file : fs::directory_iterator(base + sub, ignored)) {
      std::ifstream in(file.path(), std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      out.push_back(text.str());
    }
  }
  return out;
}

bool MailServer::FolderOnDisk(const std::string& user, const std::string& folder) const {
  std::error_code ignored;
  // Looks for cur inside the folder, so a bare directory that is not a Maildir does not count.
  return fs::is_directory(dir_ + "/mail/" + user + (folder.empty() ? "" : "/." + folder) + "/cur",
                          ignored);
}

bool MailServer::PutOnDisk(const std::string& user, const std::string& folder,
                           const std::string& name, const std::string& text) const {
  const std::string base = dir_ + "/mail/" + user + (folder.empty() ? "" : "/." + folder);
  for (const char* sub : {"", "/new", "/cur", "/tmp"}) {
    std::error_code ignored;
    fs::create_directories(base + sub, ignored);
    // The mail processes run as nobody:nogroup.
    if (chown((base + sub).c_str(), 65534, 65534) != 0) return false;
  }
  // The empty marker file that Maildir++ puts in subfolders; the inbox, as the root, has none.
  if (!folder.empty()) std::ofstream(base + "/maildirfolder");
  // Written aside and moved in, so the server never reads half of it.
  const std::string aside = base + "/tmp/" + name;
  {
    std::ofstream out(aside, std::ios::binary);
    out << text;
    if (!out) return false;
  }
  // Both paths lie under the same base, so the rename is a single step. A file of the same name
  // still in new is replaced.
  return std::rename(aside.c_str(), (base + "/new/" + name).c_str()) == 0;
}

std::size_t MailServer::CountOnDisk(const std::string& user, const std::string& folder) const {
  return ReadOnDisk(user, folder).size();
}

}  // namespace mailserver_test
