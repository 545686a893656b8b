// Whole runs of the simulator: every form, partial downloads and transient faults, checked
// for zero loss and every byte right.
#include <gtest/gtest.h>

#include "platform/device/state_service.h"
#include "platform/mapi/admin.h"
#include "sim_run.h"

namespace sim {
namespace {

std::string Describe(const Report& report) {
  std::string text = "sent " + std::to_string(report.sent) + ", answered " +
                     std::to_string(report.answered) + ", verified " +
                     std::to_string(report.verified) + ", lost " + std::to_string(report.lost) +
                     ", damaged " + std::to_string(report.damaged) + " " + report.setupError;
  for (const std::string& problem : report.problems) text += "\n  " + problem;
  return text;
}

TEST(Scenario, DefaultRunInVirtualTime) {
  const Options options;
  ASSERT_TRUE(options.virtualClock);
  const Report report = RunSimulation(options);
  EXPECT_TRUE(report.Clean()) << Describe(report);
  EXPECT_EQ(report.verified, options.messages);
  EXPECT_EQ(report.duplicated, 0u);
  // No old record finds a consumed answer in the wastebasket.
  EXPECT_EQ(report.alreadyConsumed, 0u);
  EXPECT_GT(report.partial, 0u);
  EXPECT_EQ(report.downloadsRequested, report.partial);
  EXPECT_FALSE(report.timedOut);
  // One round trip for each first answer, for the histogram.
  EXPECT_EQ(report.roundTripsMs.size(), report.answered);
}

TEST(Scenario, TransientFaultsLoseNothing) {
  for (std::uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Options options;
    options.messages = 40;
    options.faultShare = 0.05;
    options.seed = seed;
    const Report report = RunSimulation(options);
    EXPECT_TRUE(report.Clean()) << Describe(report);
    EXPECT_EQ(report.verified, options.messages);
    EXPECT_GT(report.faultsInjected, 0u);
    EXPECT_EQ(report.duplicated + report.alreadyConsumed, 0u);
    EXPECT_EQ(report.duplicates.Library(), 0u);
  }
}

// At 20 % every message still arrives once the faults stop, within the longest search delay
// (60000 ms) and a download pass after that, and none comes twice.
TEST(Scenario, EverythingArrivesOnceFaultsStop) {
  Options options;
  options.messages = 120;
  options.faultShare = 0.2;
  options.faultsUntilMs = 60000;
  const Report report = RunSimulation(options);
  EXPECT_TRUE(report.Clean()) << Describe(report);
  EXPECT_EQ(report.verified, options.messages);
  EXPECT_GT(report.faultsInjected, 0u);
  EXPECT_EQ(report.duplicated + report.alreadyConsumed, 0u);
  EXPECT_LE(report.lastAnswerMs, options.faultsUntilMs + 60000 + 2 * 2000) << Describe(report);
}

// The first three messages cannot be created in the outgoing folder, however often they are
// tried. Failed sends await no answer and hold no place in the window: the other messages
// go out and come back before the time-out, and the run is reported as not clean.
TEST(Scenario, FailedSendsDoNotStallTheRun) {
  Options options;
  options.messages = 10;
  options.inFlight = 2;
  options.partialShare = 0;
  const mapi::admin::FaultId fault = mapi::admin::FailCall(
      mapi::admin::Op::kCreateMessage, mapi::admin::kAnyObject, 1, MAPI_E_NO_ACCESS, 3 * 200);
  const Report report = RunSimulation(options);
  mapi::admin::RemoveFault(fault);
  EXPECT_EQ(report.sendFailures, 3u) << Describe(report);
  EXPECT_EQ(report.verified, 7u) << Describe(report);
  EXPECT_FALSE(report.timedOut) << Describe(report);
  EXPECT_FALSE(report.Clean());
}

// A run cut short by its time-out is never clean, even when nothing it sent was lost.
TEST(Scenario, ATimedOutRunIsNotClean) {
  Report report;
  report.sent = report.answered = 3;
  EXPECT_TRUE(report.Clean());
  report.timedOut = true;
  EXPECT_FALSE(report.Clean());
}

TEST(Scenario, EachFormAloneWithEveryAnswerPartial) {
  for (Form form :
       {Form::kUtf16Body, Form::k8BitBody, Form::kHtml, Form::kRawMime, Form::kAttachment}) {
    SCOPED_TRACE(FormName(form));
    Options options;
    options.messages = 6;
    options.payloadSize = 3000;
    options.forms = {form};
    options.partialShare = 0.9;
    const Report report = RunSimulation(options);
    EXPECT_TRUE(report.Clean()) << Describe(report);
    EXPECT_EQ(report.verified, options.messages);
  }
}

TEST(Scenario, VersionFourAsksTheStateService) {
  Options options;
  options.messages = 20;
  options.osMajor = 4;
  options.osMinor = 20;
  options.partialShare = 0.5;
  const std::uint64_t queriesBefore = device::StateQueriesAnswered();
  const Report report = RunSimulation(options);
  EXPECT_TRUE(report.Clean()) << Describe(report);
  EXPECT_EQ(report.verified, options.messages);
  EXPECT_GT(device::StateQueriesAnswered(), queriesBefore);
  EXPECT_EQ(device::LiveStateQueries(), 0) << "the library released the interface";
}

TEST(Scenario, RealClockRoundTrip) {
  Options options;
  options.messages = 10;
  options.partialShare = 0;
  options.virtualClock = false;
  const Report report = RunSimulation(options);
  EXPECT_TRUE(report.Clean()) << Describe(report);
  EXPECT_EQ(report.verified, options.messages);
  EXPECT_FALSE(report.virtualClock);
}

}  // namespace
}  // namespace sim
