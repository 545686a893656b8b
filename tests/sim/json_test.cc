// The summary as JSON: every figure where a script looks for it, and valid JSON whatever the
// problems quote.
#include "sim_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace sim {
namespace {

// Fills an options and a report object by hand, without running a simulation, turns them into JSON
// text and reads that text back with an independent parser. Most expectations then look up one
// figure under its key. A few check values the summary has to derive: totals, histogram rows,
// nulls and repaired text.
TEST(SummaryJson, CarriesTheOptionsTheCountsAndTheHistogram) {
  Options options;
  options.messages = 7;
  options.forms = {Form::kHtml, Form::kAttachment};
  options.virtualClock = false;
  options.osMajor = 4;
  options.osMinor = 21;
  Report report;
  report.messages = 7;
  report.sent = 7;
  report.answered = 6;
  report.verified = 5;
  report.damaged = 1;
  report.lost = 1;
  report.verifiedByForm[static_cast<int>(Form::kAttachment)] = 5;
  report.duplicated = 2;
  report.alreadyConsumed = 3;
  // These two causes, 3 and 2, make up the repeatsLibrary total of 5 expected below.
  report.duplicates.staleRecord = 3;
  report.duplicates.failedRemovalSearch = 2;
  report.undelivered.complete = 1;
  report.retries = 4;
  report.rttMedianMs = 30;
  // JSON has no NaN, so this figure must come out as null.
  report.rttP99Ms = std::numeric_limits<double>::quiet_NaN();
  report.roundTripsMs = {20, 30, 40, 2040, 2050, 4020};
  report.clockMs = 9000;
  // The quotes and the line break need escaping, and the lone 0xFF byte is not valid UTF-8.
  report.problems = {"message 3: subject \"x\"\n", std::string("bad \xff byte")};

  // Parsing is a check in itself: malformed JSON or invalid UTF-8 makes parse throw, which fails
  // the test.
  const nlohmann::json json = nlohmann::json::parse(SummaryJson(options, report));
  EXPECT_EQ(json["options"]["messages"], 7);
  EXPECT_EQ(json["options"]["forms"], nlohmann::json({"html", "attachment"}));
  EXPECT_EQ(json["options"]["clock"], "real");
  EXPECT_EQ(json["options"]["osVersion"], "4.21");
  // Not set above, so this is the default of Options.
  EXPECT_EQ(json["options"]["timeoutMs"], 120000);
  EXPECT_TRUE(json["setupError"].is_null());
  EXPECT_EQ(json["sent"], 7);
  EXPECT_EQ(json["answered"], 6);
  EXPECT_EQ(json["verified"], 5);
  EXPECT_EQ(json["verifiedByForm"]["attachment"], 5);
  // A form with nothing verified is still listed, with a zero.
  EXPECT_EQ(json["verifiedByForm"]["utf16"], 0);
  EXPECT_EQ(json["damaged"], 1);
  EXPECT_EQ(json["lost"], 1);
  EXPECT_EQ(json["duplicated"], 2);
  EXPECT_EQ(json["againFromWastebasket"], 3);
  EXPECT_EQ(json["causes"]["repeatsLibrary"]["total"], 5);
  EXPECT_EQ(json["causes"]["repeatsLibrary"]["staleRecord"], 3);
  EXPECT_EQ(json["causes"]["repeatsMailSystem"]["total"], 0);
  EXPECT_EQ(json["causes"]["lostBy"]["complete"], 1);
  EXPECT_EQ(json["retries"], 4);
  EXPECT_EQ(json["clockMs"], 9000);
  EXPECT_EQ(json["roundTrips"]["count"], 6);
  EXPECT_EQ(json["roundTrips"]["samplesMs"], nlohmann::json::array({20, 30, 40, 2040, 2050, 4020}));
  EXPECT_EQ(json["roundTrips"]["medianMs"], 30.0);
  EXPECT_TRUE(json["roundTrips"]["p99Ms"].is_null());
  const nlohmann::json histogram = json["roundTrips"]["histogram"];
  // From 20 to 4020, a width of 500 would need nine rows, over the limit of eight, so the width is
  // 1000 and five rows cover 0 to 5000. The empty ones stay, which puts 2040 and 2050 in row 2.
  ASSERT_EQ(histogram.size(), 5u);
  EXPECT_EQ(histogram[0], nlohmann::json({{"fromMs", 0}, {"toMs", 1000}, {"count", 3}}));
  EXPECT_EQ(histogram[2]["count"], 2);
  EXPECT_EQ(json["problems"][0], "message 3: subject \"x\"\n");
  // The bad byte is replaced by U+FFFD, three bytes in UTF-8, and the text around it is kept.
  EXPECT_EQ(json["problems"][1], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(json["clean"], false);
  EXPECT_EQ(json["timedOut"], false);

  report.setupError = "InitializeTransport failed";
  EXPECT_EQ(nlohmann::json::parse(SummaryJson(options, report))["setupError"],
            "InitializeTransport failed");
}

}  // namespace
}  // namespace sim
