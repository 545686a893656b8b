/*
 * Prints the outcome of a run as a table of names and values, followed by the problems and a
 * one-line verdict. PrintSummary sets the order and calls PrintCauses for the rows that split
 * repeats and losses by cause; both go through Row, which keeps the columns aligned. Nothing is
 * measured here: the numbers come from Report, and the settings mostly from Options.
 */
#include "sim_report.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "sim_histogram.h"

namespace sim {
namespace {

// Names are padded to 22 characters; a longer one is not cut but pushes its value to the right.
void Row(std::FILE* out, const char* name, const std::string& value) {
  std::fprintf(out, "  %-22s %s\n", name, value.c_str());
}

std::string Number(std::uint64_t value) {
  return std::to_string(value);
}

std::string Milliseconds(double ms) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.0f ms", ms);
  return text;
}

// The sub-causes that occurred, as "name count, name count".
std::string Breakdown(std::initializer_list<std::pair<const char*, std::uint32_t>> causes) {
  // The text being empty also marks the first cause, which gets the opening bracket where later
  // ones get a comma. Counts of 2, 0 and 1 for a, b and c give " (a 2, c 1)"; if all are zero the
  // result is empty and the row shows its bare total.
  std::string text;
  for (const auto& [name, count] : causes) {
    if (count == 0) continue;
    text += (text.empty() ? " (" : ", ") + std::string(name) + " " + Number(count);
  }
  return text.empty() ? text : text + ")";
}

// The two rows on repeats are printed even at zero, so that outputs of different runs line up; the
// other two appear only when they have something to tell.
void PrintCauses(std::FILE* out, const Report& report) {
  const DuplicateCauses& d = report.duplicates;
  Row(out, "repeats, library",
      Number(d.Library()) + Breakdown({{"removal failed, searched", d.failedRemovalSearch},
                                       {"removal failed, old record", d.failedRemovalRecord},
                                       {"old record after the move", d.staleRecord},
                                       {"kept and found again", d.keptFoundAgain}}));
  Row(out, "repeats, mail system",
      Number(d.Device()) + Breakdown({{"request sent twice", d.requestSentTwice},
                                      {"answered twice", d.answerSentTwice},
                                      {"answer stored twice", d.answerStoredTwice}}));
  if (report.leftInStore > 0) Row(out, "consumed, left in store", Number(report.leftInStore));
  const UndeliveredCauses& u = report.undelivered;
  // Leaves the function when nothing is undelivered, so a row that must appear regardless has to
  // go above this line.
  if (u.Total() == 0) return;
  Row(out, "lost, by where",
      Number(u.Total()) + Breakdown({{"in the Outbox", u.inOutbox},
                                     {"not answered", u.notAnswered},
                                     {"answer not stored", u.notStored},
                                     {"partly down", u.incomplete},
                                     {"complete, not handed over", u.complete},
                                     {"in the wastebasket", u.deletedItems}}));
}

}  // namespace

// The main counts are printed even when zero, while send failures, the split by form and
// convergence appear only when they apply. The heading repeats the options, seed included, so a
// run can be started again from its output.
void PrintSummary(std::FILE* out, const Options& options, const Report& report) {
  std::string forms;
  for (Form form : options.forms) {
    if (!forms.empty()) forms += ',';
    forms += FormName(form);
  }
  char shares[96];
  std::snprintf(shares, sizeof(shares), "partial %.2f, faults %.2f, seed %u", options.partialShare,
                options.faultShare, options.seed);
  std::fprintf(out, "tarnmail-sim: %u messages of %u, forms %s; %s; %s clock, version %u.%u\n",
               options.messages, options.payloadSize, forms.c_str(), shares,
               report.virtualClock ? "virtual" : "real", options.osMajor, options.osMinor);
  if (!report.setupError.empty())
    std::fprintf(out, "  setup failed: %s\n", report.setupError.c_str());
  Row(out, "sent", Number(report.sent));
  if (report.sendFailures > 0) Row(out, "send failures", Number(report.sendFailures));
  Row(out, "answered", Number(report.answered));
  Row(out, "verified", Number(report.verified));
  std::string byForm;
  for (Form form :
       {Form::kUtf16Body, Form::k8BitBody, Form::kHtml, Form::kRawMime, Form::kAttachment}) {
    // Indexed by the enumerator's own value, the same way Fill counts in the run, so the order of
    // Form and the size of the array belong together.
    const std::uint32_t count = report.verifiedByForm[static_cast<int>(form)];
    // A form whose answers were all damaged or lost has no entry here; those answers show only in
    // the totals below.
    if (count == 0) continue;
    if (!byForm.empty()) byForm += ", ";
    byForm += std::string(FormName(form)) + " " + Number(count);
  }
  if (!byForm.empty()) Row(out, "  by form", byForm);
  Row(out, "damaged", Number(report.damaged));
  Row(out, "lost", Number(report.lost));
  Row(out, "duplicated", Number(report.duplicated));
  Row(out, "again from wastebasket", Number(report.alreadyConsumed));
  PrintCauses(out, report);
  // Median and p99 are 0 when no answer came, so read them together with the answered row.
  Row(out, "round trip, median", Milliseconds(report.rttMedianMs));
  Row(out, "round trip, p99", Milliseconds(report.rttP99Ms));
  PrintHistogram(out, "round trips", LatencyHistogram(report.roundTripsMs));
  Row(out, "partial answers", Number(report.partial));
  Row(out, "downloads requested", Number(report.downloadsRequested));
  Row(out, "retries", Number(report.retries));
  Row(out, "searches", Number(report.searches));
  Row(out, "faults injected", Number(report.faultsInjected));
  char time[64];
  std::snprintf(time, sizeof(time), "%u ms on the run's clock, %.2f s wall", report.clockMs,
                report.wallSeconds);
  Row(out, "time", time);
  // Sets the end of the faults beside the last answer, which shows how long the run took to
  // recover: 5000 and 7200 mean 2200 ms. The second figure is 0 when there was no answer.
  if (options.faultsUntilMs != 0) {
    char faults[96];
    std::snprintf(faults, sizeof(faults), "faults stopped at %u ms, last answer at %u ms",
                  options.faultsUntilMs, report.lastAnswerMs);
    Row(out, "convergence", faults);
  }
  if (report.timedOut) std::fprintf(out, "  gave up after the time-out\n");
  for (const std::string& problem : report.problems) std::fprintf(out, "  ! %s\n", problem.c_str());
  // The verdict is Report::Clean() alone; the rows above do not influence it.
  std::fprintf(out, "%s\n", report.Clean() ? "OK: nothing lost or damaged" : "FAILED");
}

}  // namespace sim
