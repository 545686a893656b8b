/*
 * Runs the simulated device against a real mail server on this machine instead of an in-process
 * post office. Prepare finds or starts the server and fills in dir_ and basePort_, from which
 * every login's settings are then built, so it must succeed before SetUpDevice or SettingsFor is
 * called. SetUpDevice tests the device's login, points the device options at the server and,
 * unless another process answers, starts the far end. TearDown undoes this in reverse, and the
 * destructor calls it too.
 */
#include "sim_server.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "platform/mailserver/mail_server_system.h"
#include "platform/mailserver/server_far_end.h"

namespace sim {
namespace {

// Borrowed, not owned: whoever sets it must keep the mode alive for as long as it can be read
// here.
ServerMode* current = nullptr;

// The mail domain of a server's folder: "localhost" unless the start script was given another.
std::string DomainOf(const std::string& dir) {
  // A missing file and an empty first line both end in "localhost".
  std::ifstream in(dir + "/domain");
  std::string domain;
  if (std::getline(in, domain) && !domain.empty()) return domain;
  return "localhost";
}

// Everything follows from the folder, the base port and the user: base 33963 gives IMAP on 33963
// and submission on 33965, and each user has a password file of the same name under pass/.
mailserver::ServerSettings ServerSettingsFor(const std::string& dir, unsigned base,
                                             const std::string& user) {
  mailserver::ServerSettings settings;
  settings.host = "127.0.0.1";
  settings.imapPort = static_cast<std::uint16_t>(base);
  settings.submissionPort = static_cast<std::uint16_t>(base + 2);
  settings.user = user;
  settings.address = user + "@" + DomainOf(dir);
  settings.passwordFile = dir + "/pass/" + user;
  settings.caFile = dir + "/cert.pem";
  settings.stateDir = dir;
  settings.idleSeconds = 2;
  return settings;
}

}  // namespace

ServerMode::~ServerMode() {
  TearDown();
}

ServerMode* ServerMode::Current() {
  return current;
}

void ServerMode::SetCurrent(ServerMode* mode) {
  current = mode;
}

bool ServerMode::TakeOption(int* argc, char** argv, std::string* server) {
  // Stops one short of the end, so a last "--server" with no value stays in argv for the caller's
  // own parser.
  for (int i = 1; i + 1 < *argc; ++i) {
    if (std::strcmp(argv[i], "--server") != 0) continue;
    *server = argv[i + 1];
    // The last step, j + 2 == *argc, copies argv's closing null pointer too, so the shortened list
    // still ends in null.
    for (int j = i; j + 2 <= *argc; ++j) argv[j] = argv[j + 2];
    *argc -= 2;
    return true;
  }
  return false;
}

bool ServerMode::TakeValue(int* argc, char** argv, const char* name, std::string* value) {
  const std::size_t length = std::strlen(name);
  for (int i = 1; i < *argc; ++i) {
    int taken = 0;
    if (std::strcmp(argv[i], name) == 0 && i + 1 < *argc) {
      *value = argv[i + 1];
      // Counts the arguments to remove: "--user bob" takes two, "--user=bob" one. With neither
      // form the scan goes on, so "--username" is not mistaken for "--user".
      taken = 2;
    } else if (std::strncmp(argv[i], name, length) == 0 && argv[i][length] == '=') {
      *value = argv[i] + length + 1;
      taken = 1;
    }
    if (taken == 0) continue;
    for (int j = i; j + taken <= *argc; ++j) argv[j] = argv[j + taken];
    *argc -= taken;
    return true;
  }
  return false;
}

std::string ServerMode::FarEndAddress() const {
  return ExternalFarEnd() ? externalFarEnd_ : "echo@" + DomainOf(dir_);
}

bool ServerMode::Prepare(const std::string& server, std::string* error) {
  if (server == "auto") {
    char pattern[] = "/tmp/tarnmail-sim-server-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      *error = "cannot make a folder for the mail server";
      return false;
    }
    dir_ = pattern;
    // Steps of three keep the ranges of neighbouring process numbers apart: process 4321 gives
    // 30000 + 1321 * 3 = 33963. The highest base is 38997.
    basePort_ = 30000 + static_cast<unsigned>(getpid() % 3000) * 3;
    const std::string command = std::string(TARNMAIL_SOURCE_DIR "/scripts/mail-server-start.sh ") +
                                dir_ + " " + std::to_string(basePort_) + " >" + dir_ +
                                "/start.log 2>&1 </dev/null";
    if (std::system(command.c_str()) != 0) {
      *error = "the mail server could not start; see " + dir_ + "/start.log";
      return false;
    }
    // Set only after the script succeeds, so TearDown leaves a failed start's folder, and the log
    // named in the error, in place.
    own_ = true;
  } else {
    dir_ = server;
  }
  // The ports the start script was given: the IMAP port is in the Dovecot configuration.
  std::ifstream conf(dir_ + "/dovecot.conf");
  std::string line;
  bool inImap = false;
  while (std::getline(conf, line)) {
    // The space after "imap" keeps a listener named "imaps" from matching. The first "port = "
    // from here on is taken, and 7 is that text's length.
    if (line.find("inet_listener imap ") != std::string::npos) inImap = true;
    const std::size_t port = line.find("port = ");
    if (inImap && port != std::string::npos) {
      basePort_ = static_cast<unsigned>(std::atoi(line.c_str() + port + 7));
      break;
    }
  }
  // Still 0 when a given folder has no readable configuration or no IMAP port in it.
  if (basePort_ == 0) {
    *error = "no mail server configuration in " + dir_ + " (scripts/mail-server-start.sh DIR PORT)";
    return false;
  }
  return true;
}

bool ServerMode::SetUpDevice(device::DeviceOptions* options, std::string* error) {
  const mailserver::ServerSettings device = ServerSettingsFor(dir_, basePort_, user_);
  // The login is checked before the library starts, so a wrong password is named as such.
  {
    std::optional<std::string> password = mailserver::ReadPassword(device, error);
    if (!password) return false;
    mailserver::ImapClient imap(device, *password);
    if (imap.Connect(error) != mailserver::ImapStatus::kOk) return false;
  }
  // A state from an earlier run belongs to a store that is gone.
  std::remove((dir_ + "/" + user_ + ".imapstate").c_str());
  options->ownAddress = device.address;
  options->farEndAddress = FarEndAddress();
  // Captures the settings by value, because the factory may be called after this function has
  // returned.
  options->mailSystem = [device] { return std::make_unique<mailserver::MailServerSystem>(device); };
  options->passDuration = 0;  // the simulated server round trip: here the real ones are made
  if (ExternalFarEnd()) return true;  // another process answers
  farEnd_ = std::make_unique<mailserver::ServerFarEnd>(
      ServerSettingsFor(dir_, basePort_, "echo"), options->answerForms, options->chooseAnswerForm,
      options->seed * 7919u + 1u);
  if (!farEnd_->Start(error)) {
    *error = "far end: " + *error;
    // Dropped at once, so TearDown does not call Stop on a far end that never started.
    farEnd_.reset();
    return false;
  }
  return true;
}

mailserver::ServerSettings ServerMode::SettingsFor(const std::string& user) const {
  return ServerSettingsFor(dir_, basePort_, user);
}

// The far end stops first, while its server is still up. A second call finds farEnd_ null and own_
// false and does nothing.
void ServerMode::TearDown() {
  if (farEnd_) farEnd_->Stop();
  farEnd_.reset();
  if (own_) {
    const std::string command = std::string(TARNMAIL_SOURCE_DIR "/scripts/mail-server-stop.sh ") +
                                dir_ + " fast >/dev/null 2>&1";
    // The folder goes only if the stop script succeeded; otherwise its files remain for
    // inspection.
    if (std::system(command.c_str()) == 0) {
      std::system(("rm -rf '" + dir_ + "'").c_str());
    }
    own_ = false;
  }
}

}  // namespace sim
