// The yardstick for the device's figures: a plain libetpan client on the same server, with no
// store and no library. One thread submits N small messages one after another on one SMTP
// session (STARTTLS + AUTH, a new session every so many messages, as the device does); a
// second waits in IDLE on the same account and, for each announcement, fetches the new UIDs
// whole in one UID FETCH and deletes them (UID STORE \Deleted + UID EXPUNGE).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/mailserver/server_settings.h"

namespace bench_mail {

struct PlainRun {
  std::size_t sent = 0;
  std::size_t received = 0;
  std::size_t duplicates = 0;
  double seconds = 0;             // first submission to last message fetched
  double sendSeconds = 0;         // first submission to the last one accepted
  std::vector<double> latencyMs;  // submission start to fetched, per message
  std::string error;              // why the run could not be made
};

// Sends count messages from and to settings' account and waits (at most patienceMs) until
// each has been fetched.
PlainRun RunPlainClient(const mailserver::ServerSettings& settings, std::size_t count,
                        unsigned patienceMs);

}  // namespace bench_mail
