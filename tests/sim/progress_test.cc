// The progress line: what it says, how it is cut to the terminal, how often it is redrawn
// and how it is blanked.
#include "sim_progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sim {
namespace {

Report Sofar(std::uint32_t sent, std::uint32_t answered, std::uint32_t verified,
             std::uint32_t clockMs) {
  Report report;
  report.messages = 600;
  report.sent = sent;
  report.answered = answered;
  report.verified = verified;
  report.clockMs = clockMs;
  return report;
}

TEST(ProgressText, SaysSentAnsweredVerifiedRateAndTimeLeft) {
  struct Case {
    Report report;
    std::uint32_t timeoutMs;
    const char* text;
  };
  Report damaged = Sofar(10, 9, 7, 1000);
  damaged.damaged = 2;
  const Case cases[] = {
      {Sofar(0, 0, 0, 0), 600000, "sent 0/600  answered 0  verified 0  -/s  10:00 left"},
      {Sofar(40, 24, 23, 8000), 600000, "sent 40/600  answered 24  verified 23  3.0/s  9:52 left"},
      {Sofar(600, 600, 600, 2500), 120000,
       "sent 600/600  answered 600  verified 600  240.0/s  1:57 left"},
      {Sofar(5, 1, 1, 130000), 120000, "sent 5/600  answered 1  verified 1  0.0/s  0:00 left"},
      {Sofar(5, 1, 1, 1000), 7201000, "sent 5/600  answered 1  verified 1  1.0/s  2:00:00 left"},
      {damaged, 60000, "sent 10/600  answered 9  verified 7  9.0/s  0:59 left  damaged 2"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProgressText(c.report, c.timeoutMs), c.text);
}

// Captures what a ProgressLine writes.
struct Captured {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* file = open_memstream(&data, &size);
  ~Captured() {
    std::fclose(file);
    std::free(data);
  }
  std::string Text() {
    std::fflush(file);
    return std::string(data, size);
  }
};

TEST(ProgressLine, RedrawsInPlaceAtMostEveryIntervalAndBlanksAtTheEnd) {
  Captured out;
  ProgressLine line(out.file, 600000, 200);
  const auto t0 = ProgressLine::Clock::time_point{} + std::chrono::hours(1);
  EXPECT_TRUE(line.Update(Sofar(100, 90, 90, 10000), t0));
  const std::string first = "\rsent 100/600  answered 90  verified 90  9.0/s  9:50 left";
  EXPECT_EQ(out.Text(), first);
  // Too soon (a tenth of a second is the pace): nothing is written.
  EXPECT_FALSE(line.Update(Sofar(101, 91, 91, 10010), t0 + std::chrono::milliseconds(99)));
  EXPECT_EQ(out.Text(), first);
  // A shorter line covers the rest of the longer one with spaces, then draws itself again so
  // that the cursor stands at its end.
  ASSERT_TRUE(line.Update(Sofar(1, 0, 0, 0), t0 + std::chrono::milliseconds(100)));
  const std::string second = "sent 1/600  answered 0  verified 0  -/s  10:00 left";
  const std::string expected =
      first + "\r" + second + std::string(first.size() - 1 - second.size(), ' ') + "\r" + second;
  EXPECT_EQ(out.Text(), expected);
  line.Finish();
  EXPECT_EQ(out.Text(), expected + "\r" + std::string(second.size(), ' ') + "\r");
}

TEST(ProgressLine, NeverWiderThanTheTerminalLessOneColumn) {
  Captured out;
  ProgressLine line(out.file, 600000, 21);
  line.Update(Sofar(100, 90, 90, 10000));
  EXPECT_EQ(out.Text(), "\rsent 100/600  answer");
}

TEST(ProgressLine, FinishWithoutADrawWritesNothing) {
  Captured out;
  ProgressLine line(out.file, 600000, 80);
  line.Finish();
  EXPECT_EQ(out.Text(), "");
}

}  // namespace
}  // namespace sim
