// One simulation run: an application on the default device that sends payloads through the
// library's exports to the far end, takes the answers through a listener, checks them and
// answers 1 (delete) and 2 (move to the wastebasket) in turn.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim_causes.h"
#include "sim_options.h"

namespace sim {

struct Report {
  std::uint32_t messages = 0;            // to send
  std::uint32_t sent = 0;                // accepted by the library
  std::uint32_t sendFailures = 0;        // refused even after retries
  std::uint32_t answered = 0;            // delivered at least once
  std::uint32_t verified = 0;            // delivered with every byte right
  std::uint32_t damaged = 0;             // delivered with something wrong
  std::uint32_t lost = 0;                // sent and never delivered
  std::uint32_t verifiedByForm[5] = {};  // by Form
  std::uint32_t duplicated = 0;          // deliveries beyond the first, as if new
  std::uint32_t alreadyConsumed = 0;     // offered again from the wastebasket (IsDeleted said so)
  DuplicateCauses duplicates;            // both kinds of repeat, by cause
  UndeliveredCauses undelivered;         // the lost ones, by where they stopped
  std::uint32_t leftInStore = 0;         // answered, yet still in a searched folder at the end
  std::uint32_t lastAnswerMs = 0;        // when the last answer came first, on the run's clock
  std::uint64_t downloadsRequested = 0;
  std::uint64_t partial = 0;   // answers that arrived partly at first
  std::uint64_t retries = 0;   // calls of the exports made again after a failure
  std::uint64_t searches = 0;  // searches the application scheduled while answers were late
  std::uint64_t faultsInjected = 0;
  double rttMedianMs = 0;
  double rttP99Ms = 0;
  std::vector<std::uint32_t> roundTripsMs;  // of every first answer, in the order they came
  std::uint32_t clockMs = 0;                // the run's own clock (virtual or real)
  double wallSeconds = 0;
  bool virtualClock = true;
  bool timedOut = false;
  std::string setupError;             // non-empty when the run could not start
  std::vector<std::string> problems;  // the first few things that went wrong

  // A run that gave up may have left messages unsent: never clean.
  bool Clean() const {
    return setupError.empty() && !timedOut && lost == 0 && damaged == 0 && sendFailures == 0 &&
           answered == sent;
  }
};

using Progress = std::function<void(const Report& sofar)>;

// Runs on this process's default device, which it makes afresh and retires at the end.
// progress, when set, is called on this thread after every change.
Report RunSimulation(const Options& options, const Progress& progress = {});

}  // namespace sim
