/*
 * Turns the command line into a filled Options in two steps. ParseOptions records what was typed
 * plus a few defaults; ApplyServerDir, which has to run after it, fills the gaps from a server
 * folder and checks that ports, password source and CA file are known. The two steps meet in the
 * shared settings, where a port of 0 or an empty string means not given, so the parser refuses
 * both as typed values. The first problem ends either step with false and a message in *error.
 */
#include "echo_options.h"

#include <cstdlib>
#include <fstream>
#include <string_view>

namespace echo {
namespace {

// Accepts decimal digits only, so a sign or a space fails; limit itself is still allowed. *value
// is written only on success.
bool ParseNumber(std::string_view text, std::uint64_t limit, std::uint64_t* value) {
  // Twelve digits at most keep v below 10^12, so the multiplication cannot overflow 64 bits and
  // the limit can wait until after the loop. Leading zeros count towards the twelve.
  if (text.empty() || text.size() > 12) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > limit) return false;
  *value = v;
  return true;
}

bool ParsePort(std::string_view text, std::uint16_t* port) {
  std::uint64_t v = 0;
  // Zero is refused because ApplyServerDir reads a port of 0 as not given. The limit of 65535
  // makes the narrowing cast lossless.
  if (!ParseNumber(text, 65535, &v) || v == 0) return false;
  *port = static_cast<std::uint16_t>(v);
  return true;
}

}  // namespace

std::string Usage(const char* program) {
  return std::string("usage: ") + program +
         " [options]\n"
         "\n"
         "An application of its own on tarnmail: it opens its own device on a mail account,\n"
         "registers a listener for a channel key and answers every message it receives by\n"
         "sending the payload back to its sender (in the body form the subject asks for with\n"
         "\";AF=utf16;\", \"8bit\", \"html\" or \"mime\", or as the attachment it came as). The\n"
         "message is deleted once the server has taken the answer. Stops cleanly on SIGINT or\n"
         "SIGTERM: nothing half-sent, the transport closed.\n"
         "\n"
         "  -s, --server DIR         a server started by scripts/mail-server-start.sh DIR PORT:\n"
         "                           ports, certificate, domain and DIR/pass/USER from there\n"
         "  -u, --user NAME          the account's login (default echo)\n"
         "  -a, --address ADDR       the account's address (default NAME@domain)\n"
         "      --host HOST          the server (default 127.0.0.1)\n"
         "      --imap-port N        its IMAP port (STARTTLS)\n"
         "      --submission-port N  its submission port (STARTTLS + AUTH)\n"
         "      --password-file F    the password is F's first line\n"
         "      --password-env VAR   the password is in the environment variable VAR\n"
         "      --ca-file F          the server's certificate must chain to F (PEM)\n"
         "  -k, --key KEY            the channel key to answer (default tarnmail-sim)\n"
         "  -m, --move               move answered messages to the wastebasket, not delete\n"
         "  -n, --count N            stop after N answers (default 0: until a signal)\n"
         "  -v, --verbose            one line on standard error per message\n"
         "  -j, --json               at the end, the counts as JSON on standard output\n"
         "  -q, --quiet              no start and end lines; errors only\n"
         "  -h, --help               this text\n"
         "\n"
         "Exit status: 0 after a clean stop, 1 when the account cannot be opened, 2 for a bad\n"
         "command line.\n";
}

// Walks the arguments from left to right and stops at the first bad one, leaving what was stored
// before it in *options. A repeated option overwrites its earlier value. Help returns true at once
// with the later arguments unread, so *help has to be looked at before the options are used.
bool ParseOptions(int argc, char** argv, Options* options, bool* help, std::string* error) {
  *help = false;
  mailserver::ServerSettings& s = options->settings;
  s.user = "echo";
  s.imapPort = 0;
  s.submissionPort = 0;
  s.idleSeconds = 2;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      *help = true;
      return true;
    }
    if (arg == "-v" || arg == "--verbose") {
      options->verbose = true;
      continue;
    }
    if (arg == "-j" || arg == "--json") {
      options->json = true;
      continue;
    }
    if (arg == "-q" || arg == "--quiet") {
      options->quiet = true;
      continue;
    }
    if (arg == "-m" || arg == "--move") {
      options->move = true;
      continue;
    }
    std::string_view name = arg;
    std::string_view value;
    const std::size_t equals = arg.find('=');
    // Only long options can carry a value after an equals sign: --user=a=b is cut at the first one
    // and gives a=b. The flags above compare the whole argument, so --json=1 misses them and ends
    // as an unknown option.
    const bool inlineValue = arg.substr(0, 2) == "--" && equals != std::string_view::npos;
    if (inlineValue) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    } else if (i + 1 < argc && arg.size() > 1 && arg[0] == '-') {
      // The next argument is taken whatever it looks like: --user --json sets the user to --json.
      // Advancing i keeps the loop from reading it again as an option.
      value = argv[++i];
    } else {
      *error = arg.size() > 1 && arg[0] == '-' ? "missing value for " + std::string(arg)
                                               : "unexpected argument " + std::string(arg);
      return false;
    }
    // Strings are stored first and judged after the chain, so a refused value can remain in
    // *options when false is returned.
    bool ok = !value.empty();
    if (name == "-s" || name == "--server") {
      options->serverDir = value;
    } else if (name == "-u" || name == "--user") {
      s.user = value;
    } else if (name == "-a" || name == "--address") {
      s.address = value;
    } else if (name == "--host") {
      s.host = value;
    } else if (name == "--imap-port") {
      ok = ParsePort(value, &s.imapPort);
    } else if (name == "--submission-port") {
      ok = ParsePort(value, &s.submissionPort);
    } else if (name == "--password-file") {
      s.passwordFile = value;
    } else if (name == "--password-env") {
      s.passwordEnv = value;
    } else if (name == "--ca-file") {
      s.caFile = value;
    } else if (name == "-k" || name == "--key") {
      options->channelKey = value;
      ok = ok && value.find(';') == std::string_view::npos;
    } else if (name == "-n" || name == "--count") {
      ok = ParseNumber(value, 1000000000, &options->stopAfter);
    } else {
      *error = "unknown option " + std::string(name);
      return false;
    }
    if (!ok) {
      *error = "bad value for " + std::string(name) + ": " + std::string(value);
      return false;
    }
  }
  return true;
}

// Does not track braces: once the imap listener has been seen, the first port line from there on
// is taken. A file that cannot be opened yields no lines and so 0.
unsigned ImapPortOf(const std::string& dir) {
  std::ifstream conf(dir + "/dovecot.conf");
  std::string line;
  bool inImap = false;
  while (std::getline(conf, line)) {
    // The space after imap matters: without it a listener named imaps would match too.
    if (line.find("inet_listener imap ") != std::string::npos) inImap = true;
    const std::size_t port = line.find("port = ");
    if (inImap && port != std::string::npos) {
      // 7 is the length of "port = ", so "port = 14300" is read from the 1. Text that is no number
      // gives 0, the same as no port found.
      return static_cast<unsigned>(std::atoi(line.c_str() + port + 7));
    }
  }
  return 0;
}

std::string DomainOf(const std::string& dir) {
  std::ifstream in(dir + "/domain");
  std::string domain;
  if (std::getline(in, domain) && !domain.empty()) return domain;
  return "localhost";
}

bool ApplyServerDir(Options* options, std::string* error) {
  mailserver::ServerSettings& s = options->settings;
  if (!options->serverDir.empty()) {
    const std::string& dir = options->serverDir;
    const unsigned imap = ImapPortOf(dir);
    // The folder must be readable even when both ports were typed, because the other defaults come
    // from it as well.
    if (imap == 0) {
      *error =
          "no mail server configuration in " + dir + " (scripts/mail-server-start.sh DIR PORT)";
      return false;
    }
    if (s.imapPort == 0) s.imapPort = static_cast<std::uint16_t>(imap);
    // The submission port is counted from the port in the folder's configuration, not from a typed
    // --imap-port: with 14300 in the file it becomes 14302.
    if (s.submissionPort == 0) s.submissionPort = static_cast<std::uint16_t>(imap + 2);
    if (s.caFile.empty()) s.caFile = dir + "/cert.pem";
    // Either password source given on the command line keeps the folder's file out. The user name
    // is final by now, so the path and the address below follow --user.
    if (s.passwordFile.empty() && s.passwordEnv.empty()) s.passwordFile = dir + "/pass/" + s.user;
    if (s.address.empty()) s.address = s.user + "@" + DomainOf(dir);
  }
  if (s.imapPort == 0 || s.submissionPort == 0) {
    *error = "no server: give --server DIR, or --imap-port and --submission-port";
    return false;
  }
  if (s.passwordFile.empty() && s.passwordEnv.empty()) {
    *error = "no password: give --password-file or --password-env (or --server DIR)";
    return false;
  }
  if (s.caFile.empty()) {
    *error = "no CA file: give --ca-file (the server's certificate is always checked)";
    return false;
  }
  // Reached with an empty address only when no folder was named; user echo then becomes
  // echo@localhost.
  if (s.address.empty()) s.address = s.user + "@localhost";
  return true;
}

}  // namespace echo
