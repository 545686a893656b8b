// Where the device's real mail server is and how the device logs in. The password is never
// part of the settings themselves: it is read, when the link opens, from a file or from an
// environment variable, so it never travels on a command line and is never logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace mailserver {

struct ServerSettings {
  std::string host = "127.0.0.1";
  std::uint16_t imapPort = 143;
  std::uint16_t submissionPort = 587;
  std::string user;          // the login name
  std::string address;       // the device's mail address (user@localhost when empty)
  std::string passwordFile;  // read first when set; its first line is the password
  std::string passwordEnv;   // else the environment variable of this name
  std::string caFile;        // PEM: the server's certificate must chain to one of these
  std::string stateDir;      // the synchronisation state file lives here (none when empty)
  // Messages larger than this come down partly at first: the header and this many bytes.
  std::uint32_t partialThreshold = 1u << 20;
  std::uint32_t partialBytes = 16u << 10;
  // An IDLE is ended and the mailbox checked after this long, so a silent IDLE still sees
  // new mail and the server's own IDLE timeout (30 minutes at least) is never reached.
  std::uint32_t idleSeconds = 5;
  std::uint32_t pollMilliseconds = 2000;  // where the server has no IDLE
  std::uint32_t networkTimeoutSeconds = 15;
  // A removal the server refuses is tried again after this long, then after twice as long
  // each time it is refused again, up to the most; never at once, which would be a loop
  // against the server.
  std::uint32_t removalRetryFirstMs = 2000;
  std::uint32_t removalRetryMostMs = 120000;
  std::string deletedFolder = "Deleted Items";
  std::string serviceFolder = "Service E-Mail";
};

// The password, or nothing with *error saying where it was looked for (never what it is).
std::optional<std::string> ReadPassword(const ServerSettings& settings, std::string* error);

// "user@host:imap/submission", for log lines and errors.
std::string Describe(const ServerSettings& settings);

}  // namespace mailserver
