/*
 * Formats a run's counts as one line and redraws it in place with carriage returns. Update
 * remembers the length it drew, which the next Update and Finish use to blank leftovers.
 */
#include "sim_progress.h"

#include <sys/ioctl.h>

namespace sim {
namespace {

// Fractions of a second are dropped: 65999 ms gives "1:05" and 3725000 ms gives "1:02:05".
std::string Duration(std::uint32_t ms) {
  const std::uint32_t seconds = ms / 1000;
  char text[32];
  if (seconds >= 3600) {
    std::snprintf(text, sizeof(text), "%u:%02u:%02u", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
  } else {
    std::snprintf(text, sizeof(text), "%u:%02u", seconds / 60, seconds % 60);
  }
  return text;
}

}  // namespace

std::string ProgressText(const Report& report, std::uint32_t timeoutMs) {
  char rate[32] = "-/s";
  // At clock 0 the rate stays "-/s", which avoids a division by zero.
  if (report.clockMs > 0) {
    std::snprintf(rate, sizeof(rate), "%.1f/s", report.answered * 1000.0 / report.clockMs);
  }
  char text[160];
  std::snprintf(text, sizeof(text), "sent %u/%u  answered %u  verified %u  %s  %s left",
                report.sent, report.messages, report.answered, report.verified, rate,
                Duration(timeoutMs > report.clockMs ? timeoutMs - report.clockMs : 0).c_str());
  std::string line = text;
  if (report.damaged > 0) line += "  damaged " + std::to_string(report.damaged);
  return line;
}

// A width of 0 or 1 still leaves one column, so the unsigned subtraction cannot wrap.
ProgressLine::ProgressLine(std::FILE* out, std::uint32_t timeoutMs, std::size_t width)
    : out_(out), timeoutMs_(timeoutMs), width_(width > 1 ? width - 1 : 1) {}

bool ProgressLine::Update(const Report& report, Clock::time_point now) {
  if (everDrawn_ && now - last_ < kRedrawInterval) return false;
  everDrawn_ = true;
  last_ = now;
  std::string line = ProgressText(report, timeoutMs_);
  if (line.size() > width_) line.resize(width_);
  // Spaces over whatever of the previous line is longer than this one.
  const std::size_t pad = drawn_ > line.size() ? drawn_ - line.size() : 0;
  // An empty string padded to a width of pad prints exactly that many spaces.
  std::fprintf(out_, "\r%s%*s", line.c_str(), static_cast<int>(pad), "");
  // Writing the text again leaves the cursor at its end and not after the padding.
  if (pad > 0) std::fprintf(out_, "\r%s", line.c_str());
  std::fflush(out_);
  drawn_ = line.size();
  return true;
}

void ProgressLine::Finish() {
  if (!everDrawn_) return;
  std::fprintf(out_, "\r%*s\r", static_cast<int>(drawn_), "");
  std::fflush(out_);
  drawn_ = 0;
}

std::size_t TerminalWidth(int fd) {
  winsize size{};
  // The call fails when fd is not a terminal, and a terminal may report 0 columns.
  if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

}  // namespace sim
