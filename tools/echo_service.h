// tarnmail-echo's application: its own default device on a mail account, one listener for the
// channel key, and a loop on the calling thread that answers what the listener took. The
// listener's callback only copies a message and queues it (it answers 0, consumed and kept);
// the loop sends the answer with SendInBody or SendAsAttachment and removes the message with
// DeleteMessageFromStore once the server has taken the answer, so that a message whose answer
// died with the process is still on the server for the next start.
#pragma once

#include <csignal>
#include <cstdint>
#include <string>

#include "echo_options.h"

namespace echo {

struct Counts {
  std::uint64_t received = 0;         // delivered to the listener
  std::uint64_t answered = 0;         // answer taken by the server, message removed
  std::uint64_t skipped = 0;          // removed without an answer: a report, our own, no payload
  std::uint64_t sendFailures = 0;     // the library refused the answer; the message stays
  std::uint64_t unconfirmed = 0;      // at the stop: answers the server had not taken yet
  std::uint64_t removalsPending = 0;  // at the stop: removals that had not reached the server
};

// Runs until one of the signals in *stopSignals is pending (they must be blocked in every
// thread) or options.stopAfter answers; false with *error when the account cannot be opened.
bool RunEcho(const Options& options, const sigset_t& stopSignals, Counts* counts,
             std::string* error);

std::string CountsJson(const Options& options, const Counts& counts);

}  // namespace echo
