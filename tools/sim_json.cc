/*
 * Writes the options and results of a run as one JSON object. SummaryJson builds the top level and
 * takes the nested parts from the helpers, which only read the report and compute totals and
 * histogram rows from it on the way. The ordered JSON type keeps keys in the order they are
 * inserted, so the order of the lines here is the order in the output.
 */
#include "sim_json.h"

#include <cmath>
#include <nlohmann/json.hpp>

#include "sim_histogram.h"

namespace sim {
namespace {

using Json = nlohmann::ordered_json;

// Fixes the order of the keys in verifiedByForm. A form missing from this list would be missing
// from the output, whatever its count.
const Form kForms[] = {Form::kUtf16Body, Form::k8BitBody, Form::kHtml, Form::kRawMime,
                       Form::kAttachment};

// JSON has no infinity or NaN: such a figure is written as null.
Json Figure(double value) {
  // Both arms are spelled as Json because a conditional needs one common type, and a double and a
  // null pointer have none.
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

Json OptionsJson(const Options& options) {
  // Made an array explicitly: a default value is null, so an empty list of forms would otherwise
  // print as null instead of [].
  Json forms = Json::array();
  for (Form form : options.forms) forms.push_back(FormName(form));
  // A braced list whose elements are all pairs starting with a string becomes an object; one
  // element of another shape would turn the whole into an array.
  return {{"messages", options.messages},
          {"size", options.payloadSize},
          {"forms", forms},
          {"partial", Figure(options.partialShare)},
          {"faults", Figure(options.faultShare)},
          {"faultsUntilMs", options.faultsUntilMs},
          {"clock", options.virtualClock ? "virtual" : "real"},
          {"osVersion", std::to_string(options.osMajor) + "." + std::to_string(options.osMinor)},
          {"seed", options.seed},
          {"inFlight", options.inFlight},
          {"timeoutMs", TimeoutMs(options)}};
}

// Repeats and missing answers by cause, as the summary table shows them.
Json CausesJson(const Report& report) {
  const DuplicateCauses& d = report.duplicates;
  const UndeliveredCauses& u = report.undelivered;
  // The two totals are computed from the same counters that are listed beside them, so they cannot
  // disagree. A new cause has to be added both to the sum in its struct and here.
  return {{"repeatsLibrary",
           {{"total", d.Library()},
            {"failedRemovalSearch", d.failedRemovalSearch},
            {"failedRemovalRecord", d.failedRemovalRecord},
            {"staleRecord", d.staleRecord},
            {"keptFoundAgain", d.keptFoundAgain}}},
          {"repeatsMailSystem",
           {{"total", d.Device()},
            {"requestSentTwice", d.requestSentTwice},
            {"answerSentTwice", d.answerSentTwice},
            {"answerStoredTwice", d.answerStoredTwice}}},
          {"lostBy",
           {{"inOutbox", u.inOutbox},
            {"notAnswered", u.notAnswered},
            {"notStored", u.notStored},
            {"incomplete", u.incomplete},
            {"complete", u.complete},
            {"deletedItems", u.deletedItems}}},
          {"leftInStore", report.leftInStore},
          {"lastAnswerMs", report.lastAnswerMs}};
}

Json RoundTripsJson(const Report& report) {
  Json histogram = Json::array();
  // Uses the default limit of 8 rows. Round trips of 3, 4 and 12 ms would need 10 rows at width 1,
  // so they get 6 rows of width 2, from 2-4 to 12-14, the empty ones included.
  for (const HistogramRow& row : LatencyHistogram(report.roundTripsMs)) {
    histogram.push_back({{"fromMs", row.fromMs}, {"toMs", row.toMs}, {"count", row.count}});
  }
  return {{"count", report.roundTripsMs.size()},
          {"medianMs", Figure(report.rttMedianMs)},
          {"p99Ms", Figure(report.rttP99Ms)},
          {"histogram", histogram},
          // Every first answer's round trip in milliseconds, in the order they came, so that
          // runs of several processes can be put together exactly.
          {"samplesMs", report.roundTripsMs}};
}

}  // namespace

std::string SummaryJson(const Options& options, const Report& report) {
  Json byForm = Json::object();
  // The form's numeric value is the index into verifiedByForm, so the array in the report has to
  // follow the enum's numbering, not the order of kForms.
  for (Form form : kForms) byForm[FormName(form)] = report.verifiedByForm[static_cast<int>(form)];
  Json summary = {
      {"options", OptionsJson(options)},
      {"setupError", report.setupError.empty() ? Json(nullptr) : Json(report.setupError)},
      {"sent", report.sent},
      {"sendFailures", report.sendFailures},
      {"answered", report.answered},
      {"verified", report.verified},
      {"verifiedByForm", byForm},
      {"damaged", report.damaged},
      {"lost", report.lost},
      {"duplicated", report.duplicated},
      {"againFromWastebasket", report.alreadyConsumed},
      {"causes", CausesJson(report)},
      {"roundTrips", RoundTripsJson(report)},
      {"partialAnswers", report.partial},
      {"downloadsRequested", report.downloadsRequested},
      {"retries", report.retries},
      {"searches", report.searches},
      {"faultsInjected", report.faultsInjected},
      {"clockMs", report.clockMs},
      {"wallSeconds", Figure(report.wallSeconds)},
      {"timedOut", report.timedOut},
      {"problems", report.problems},
      {"clean", report.Clean()},
  };
  // Problems quote texts from the store, which need not be valid UTF-8: replace, never throw.
  return summary.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace sim
