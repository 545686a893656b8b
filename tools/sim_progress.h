// The line a run on a terminal redraws in place while it goes: messages sent, answered and
// verified, the rate of answers and the time left to the time-out, all on the run's clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "sim_run.h"

namespace sim {

// The line's text, without any control characters.
std::string ProgressText(const Report& report, std::uint32_t timeoutMs);

class ProgressLine {
 public:
  using Clock = std::chrono::steady_clock;
  // A virtual-clock run changes far faster than anyone reads: redraw at most this often.
  static constexpr std::chrono::milliseconds kRedrawInterval{100};

  // width: the terminal's columns; the line is cut to one less, so it never wraps.
  ProgressLine(std::FILE* out, std::uint32_t timeoutMs, std::size_t width);

  // Redraws unless the last redraw was less than kRedrawInterval before now; true if it did.
  bool Update(const Report& report, Clock::time_point now = Clock::now());
  // Blanks the line and returns to its start, so that what follows is written over it.
  void Finish();

 private:
  std::FILE* out_;
  std::uint32_t timeoutMs_;
  std::size_t width_;
  std::size_t drawn_ = 0;  // characters on the line now
  bool everDrawn_ = false;
  Clock::time_point last_{};
};

// The columns of the terminal behind fd, or 80 when it does not say.
std::size_t TerminalWidth(int fd);

}  // namespace sim
