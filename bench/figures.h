// The figures a bench run reports: each one a value read from a benchmark's counter, and
// either a baseline benchmark measured in the same run (the figure's ratio is value over
// baseline, higher is better) or an absolute limit. Benchmark files register theirs at load.
#pragma once

#include <string>
#include <vector>

namespace tarnmail::bench {

enum class Limit {
  kRatioAtLeast,  // value / baseline_value >= target
  kAtMost,        // value <= target (no baseline)
  kExactly,       // value == target (no baseline)
  kReport,        // reported only
};

struct Figure {
  std::string name;
  std::string bench;    // the benchmark that measures the value
  std::string counter;  // its counter ("bytes_per_second", "items_per_second" or a user counter)
  std::string unit;
  double scale = 1;      // counter value times scale gives the value in unit
  std::string baseline;  // what the baseline is, e.g. "GMime g_mime_encoding_quoted_decode_step"
  std::string baselineBench;  // empty for an absolute figure
  Limit limit = Limit::kRatioAtLeast;
  double target = 0;
  // The best ratio the work allows (e.g. 3 store calls against the library's 5): the ratio
  // reported is value over baseline over this bound.
  double bound = 1;
  // The baseline's counter when it is not counter (both sides measured in one benchmark).
  std::string baselineCounter = {};
};

void RegisterFigure(Figure figure);
const std::vector<Figure>& Figures();

// Registers at static-initialisation time: `static FigureRegistration r({...});`
struct FigureRegistration {
  explicit FigureRegistration(Figure figure) { RegisterFigure(std::move(figure)); }
};

// Throughput figures in GB/s (10^9 bytes per second).
inline constexpr double kToGBps = 1e-9;

}  // namespace tarnmail::bench
