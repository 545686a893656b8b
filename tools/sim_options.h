// The simulator's options and their command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// How a payload travels: in the body (the far end answers in one of four body forms) or as
// the attachment "message.dat".
enum class Form { kUtf16Body, k8BitBody, kHtml, kRawMime, kAttachment };
const char* FormName(Form form);

struct Options {
  std::uint32_t messages = 60;
  std::uint32_t payloadSize = 512;  // characters of body text, or attachment bytes
  std::vector<Form> forms = {Form::kUtf16Body, Form::k8BitBody, Form::kHtml, Form::kRawMime,
                             Form::kAttachment};
  double partialShare = 0.3;        // of answers, stored partly at first
  double faultShare = 0.0;          // of the library's store calls, failing transiently
  std::uint32_t faultsUntilMs = 0;  // faults stop after this much of the run's clock; 0 never
  bool virtualClock = true;
  // The device's operating-system version; 4.x has the library ask the state service.
  std::uint32_t osMajor = 5;
  std::uint32_t osMinor = 0;
  std::uint32_t seed = 1;
  std::uint32_t inFlight = 16;  // messages sent and not yet answered, at most
  std::uint32_t timeoutMs = 0;  // 0: 10 minutes of virtual time, 2 of real time
  bool json = false;            // the summary as JSON on standard output, in place of the table
  bool quiet = false;           // no progress line and no table: the exit status tells
};

// The time-out the run applies: timeoutMs, or the default of its clock.
std::uint32_t TimeoutMs(const Options& options);

// Parses argv into options. False with a message in *error for a bad command line;
// *help is set for --help.
bool ParseOptions(int argc, char** argv, Options* options, bool* help, std::string* error);
std::string Usage(const char* program);

}  // namespace sim
