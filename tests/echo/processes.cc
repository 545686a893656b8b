/*
 * Runs a real mail server and child programs for the tests, mostly through shell commands whose
 * output is caught in temporary files. Server keeps one folder and a base port with two more above
 * it. The start script fills that folder, and later calls find pid files, logs and mailboxes
 * there, so Start has to succeed before the kill, restart and count methods mean anything. Child
 * forks a program directly and keeps its pid until Wait has reaped it. Both destructors kill or
 * stop what still runs before removing its files.
 */
#include "tests/echo/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/dovecot_dotlocks.h"
#include "tests/support/loopback_port.h"

namespace echo_test {
namespace fs = std::filesystem;
namespace {

// A file that cannot be opened reads as empty text, so callers see no difference between a missing
// log and an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A command through the shell, its output in a file (the daemons it leaves running would hold
// a pipe open); its exit status.
int Shell(const std::string& command, std::string* output) {
  char name[] = "/tmp/tarnmail-echo-test-XXXXXX";
  const int fd = mkstemp(name);
  if (fd < 0) return -1;
  // Only the name is needed: the shell opens the file again itself.
  close(fd);
  // In parentheses, so that a redirection inside the command is not overridden by these.
  const int status = std::system(("(" + command + ") </dev/null >" + name + " 2>&1").c_str());
  *output = ReadFile(name);
  std::remove(name);
  // -1 also covers a shell that was ended by a signal or never started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Gives 0 when the file is missing or holds no number; callers take 0 as no process.
pid_t PidIn(const std::string& path) {
  std::ifstream in(path);
  long pid = 0;
  in >> pid;
  return static_cast<pid_t>(pid);
}

bool Alive(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  std::string line;
  while (std::getline(status, line)) {
    // A killed process that its parent has not reaped keeps its /proc entry, so a zombie has to
    // count as gone or KillGroup would wait its full time.
    if (line.rfind("State:", 0) == 0) return line.find("zombie") == std::string::npos;
  }
  return true;
}

void KillGroup(pid_t leader) {
  // kill with pid 0 would signal the test's own process group.
  if (leader <= 0) return;
  kill(-leader, SIGKILL);
  // SIGKILL takes effect asynchronously; this waits up to 5 s (500 times 10 ms), and for the
  // leader alone.
  for (int i = 0; i < 500 && Alive(leader); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Until something answers a connection on port (up to 5 s).
bool Listening(std::uint16_t port) {
  for (int i = 0; i < 250; ++i) {
    if (!LoopbackPortFree(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

std::uint16_t FreeBase(unsigned salt) {
  for (unsigned attempt = 0; attempt < 50; ++attempt) {
    // Bases run from 40000 to 47497 in steps of three, so two different candidates never share a
    // port. With pid 1000, salt 17 and attempt 0: 31119 % 2500 = 1119, giving 43357; the next
    // attempt gives 43750.
    const auto base = static_cast<std::uint16_t>(
        40000 + ((static_cast<unsigned>(getpid()) * 31 + salt * 7 + attempt * 131) % 2500) * 3);
    if (LoopbackPortFree(base) && LoopbackPortFree(base + 1) && LoopbackPortFree(base + 2))
      return base;
  }
  return 0;
}

Server::~Server() {
  Stop();
  if (!dir_.empty()) {
    std::error_code ignored;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(dir_, ignored);
  }
}

bool Server::Start(std::string* error, const std::map<std::string, std::string>& env,
                   std::uint16_t base) {
  char pattern[] = "/tmp/tarnmail-echo-server-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    *error = "cannot make a temporary folder";
    return false;
  }
  // Set before the script runs, so the destructor removes the folder even when the start fails.
  dir_ = pattern;
  for (int attempt = 0; attempt < 5; ++attempt) {
    base_ = base != 0 ? base : FreeBase(static_cast<unsigned>(attempt) + 17);
    std::string command;
    for (const auto& [name, value] : env) command += name + "='" + value + "' ";
    command += std::string(TARNMAIL_SOURCE_DIR "/scripts/mail-server-start.sh ") + dir_ + " " +
               std::to_string(base_);
    std::string output;
    running_ = Shell(command, &output) == 0;
    if (running_) return true;
    *error = "the mail server could not start here: " + output;
    // Another try makes sense only with a newly picked base. A base given by the caller stays
    // fixed, since a peer server may already have been told its ports.
    if (base != 0 || output.find("did not come up") == std::string::npos) return false;
  }
  return false;
}

void Server::Stop() {
  // Killing a single daemon leaves running_ set, so the stop script still runs afterwards.
  if (!running_) return;
  std::string output;
  Shell(std::string(TARNMAIL_SOURCE_DIR "/scripts/mail-server-stop.sh ") + dir_ + " fast", &output);
  running_ = false;
}

void Server::KillImap() {
  KillGroup(PidIn(dir_ + "/run/master.pid"));
  // A killed master leaves its pid file, and a zombie may still hold the pid for a moment.
  std::remove((dir_ + "/run/master.pid").c_str());
}

bool Server::StartImap(std::string* error) {
  // The killed master's children leave a moment after it, and until then they still hold its
  // listening sockets (IMAP on the base port, submission two above).
  for (int i = 0; i < 500 && !(LoopbackPortFree(base_) && LoopbackPortFree(base_ + 2)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RemoveDovecotDotlocks(dir_ + "/mail");  // the killed processes are gone by now
  std::string output;
  for (int attempt = 0; attempt < 3; ++attempt) {
    output.clear();
    if (Shell("dovecot -c " + dir_ + "/dovecot.conf", &output) == 0 && Listening(base_)) {
      return true;
    }
    // Only a port still in use is worth another try; any other failure, or a port that stays
    // silent, ends the loop at once.
    if (output.find("Address already in use") == std::string::npos) break;
    std::remove((dir_ + "/run/master.pid").c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  *error = "Dovecot did not start again: " + output;
  return false;
}

void Server::KillSmtp() {
  KillGroup(PidIn(dir_ + "/smtpd.pid"));
}

bool Server::StartSmtp(std::string* error) {
  // As the start script runs it: in a mount namespace of its own over the folder's spool, whose
  // queue survived the kill.
  std::string output;
  // setsid, unshare and the inner sh each replace themselves by exec, so the pid written from $!
  // ends up being smtpd's and also leads its own group, which KillSmtp relies on. The folder is
  // passed as $1.
  const std::string command =
      "setsid unshare -m --propagation private sh -c 'mount --bind \"$1/spool\" /var/spool && "
      "mount --bind \"$1/ctl\" /run && exec smtpd -d -f \"$1/smtpd.conf\"' sh " +
      dir_ + " >>" + dir_ + "/smtpd.log 2>&1 & echo $! >" + dir_ + "/smtpd.pid";
  // The shell's status is that of the final echo and says nothing about smtpd, hence the wait for
  // its port.
  if (Shell(command, &output) != 0 || PidIn(dir_ + "/smtpd.pid") <= 0 ||
      !Listening(static_cast<std::uint16_t>(base_ + 1))) {
    *error = "OpenSMTPD did not start again: " + output;
    return false;
  }
  return true;
}

bool Server::Kick(const std::string& user) {
  std::string output;
  return Shell("doveadm -c " + dir_ + "/dovecot.conf kick " + user, &output) == 0;
}

std::size_t Server::InboxCount(const std::string& user) const {
  std::size_t count = 0;
  // Delivered mail sits in new until a client's session moves it to cur; tmp holds unfinished
  // deliveries and is left out. A missing folder counts as 0.
  for (const char* sub : {"/new", "/cur"}) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(dir_ + "/mail/" + user + sub, ignored)) {
      (void)entry;
      ++count;
    }
  }
  return count;
}

std::size_t Server::LogLines(const std::string& text) const {
  // Counts occurrences: a line holding the text twice adds two.
  return static_cast<std::size_t>(CountOf(ReadFile(dir_ + "/dovecot.log"), text));
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    Wait(10);
  }
  if (!out_.empty()) std::remove(out_.c_str());
  if (!err_.empty()) std::remove(err_.c_str());
}

// True means only that the fork worked; a program that cannot be executed shows up as exit status
// 127 from Wait. Use each object for one start, as another would overwrite the pid and file names
// the destructor needs.
bool Child::Start(const std::vector<std::string>& argv, const std::string& tag) {
  static int serial = 0;
  const std::string base = "/tmp/tarnmail-echo-test-" + std::to_string(getpid()) + "-" +
                           std::to_string(++serial) + "-" + tag;
  out_ = base + ".out";
  err_ = base + ".err";
  const pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // execv does not search PATH, so argv[0] must be a path, and the list must end in a null
    // pointer.
    execv(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the test process.
    _exit(127);
  }
  pid_ = pid;
  return true;
}

void Child::Signal(int signal) {
  // Without the check, a pid of -1 would signal every process the test may reach.
  if (pid_ > 0) kill(pid_, signal);
}

int Child::Wait(unsigned seconds) {
  if (pid_ <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Once reaped, the pid may be given to another process, so it is forgotten here; later calls
      // return -1, and Running turns false only at this point. A child ended by SIGKILL gives 128
      // + 9 = 137.
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Child::Out() const {
  return ReadFile(out_);
}

std::string Child::Err() const {
  return ReadFile(err_);
}

int CountOf(const std::string& text, const std::string& what) {
  int count = 0;
  // Moving on by one character counts overlapping matches too: "aa" occurs twice in "aaa".
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace echo_test
