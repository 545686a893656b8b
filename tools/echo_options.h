// tarnmail-echo's options and their command line. The account is named either by the folder
// of a server that scripts/mail-server-start.sh started (its ports, certificate, domain and
// password files are read from there) or piece by piece; a password is never taken from the
// command line.
#pragma once

#include <cstdint>
#include <string>

#include "platform/mailserver/server_settings.h"

namespace echo {

struct Options {
  std::string serverDir;  // --server: read the rest from there
  mailserver::ServerSettings settings;
  std::string channelKey = "tarnmail-sim";
  bool move = false;            // move answered messages to the wastebasket instead of deleting
  std::uint64_t stopAfter = 0;  // answers; 0 runs until SIGINT or SIGTERM
  bool verbose = false;
  bool json = false;
  bool quiet = false;
};

bool ParseOptions(int argc, char** argv, Options* options, bool* help, std::string* error);
std::string Usage(const char* program);

// Fills what --server names (ports, CA file, password file, address) where the command line
// left it open; false with the reason.
bool ApplyServerDir(Options* options, std::string* error);

// The IMAP port a server folder's Dovecot listens on, or 0; and the folder's mail domain
// ("localhost" unless the folder names another).
unsigned ImapPortOf(const std::string& dir);
std::string DomainOf(const std::string& dir);

}  // namespace echo
