/*
 * Picks the login password from the one source the settings name, the file before the variable,
 * and formats the server's address for messages; each failure names the source, not the value.
 */
#include "platform/mailserver/server_settings.h"

#include <cstdlib>
#include <fstream>

namespace mailserver {

std::optional<std::string> ReadPassword(const ServerSettings& settings, std::string* error) {
  std::string password;
  if (!settings.passwordFile.empty()) {
    std::ifstream in(settings.passwordFile);
    // A file that cannot be read ends the lookup, even when a variable is configured too.
    if (!in || !std::getline(in, password)) {
      *error = "cannot read the password file " + settings.passwordFile;
      return std::nullopt;
    }
  } else if (!settings.passwordEnv.empty()) {
    const char* value = std::getenv(settings.passwordEnv.c_str());
    if (value == nullptr) {
      *error =
          "the environment variable " + settings.passwordEnv + " holding the password is not set";
      return std::nullopt;
    }
    password = value;
  } else {
    *error = "no password file or password variable configured";
    return std::nullopt;
  }
  // getline drops only the "\n", so a file with CRLF line ends would leave "secret\r" here.
  while (!password.empty() && (password.back() == '\r' || password.back() == '\n')) {
    password.pop_back();
  }
  if (password.empty()) {
    *error = "the configured password is empty";
    return std::nullopt;
  }
  return password;
}

std::string Describe(const ServerSettings& settings) {
  return settings.user + "@" + settings.host + ":" + std::to_string(settings.imapPort) + "/" +
         std::to_string(settings.submissionPort);
}

}  // namespace mailserver
