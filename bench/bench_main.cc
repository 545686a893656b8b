// Runs every registered benchmark, then builds the figures from their results: a table on
// standard output and a list of objects in the file named by --figures_out (default
// build/bench-results.json).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <unistd.h>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/burst.h"
#include "bench/figures.h"

namespace tarnmail::bench {

namespace {

// The vector is a function-local static, so it is built on the first call. RegisterFigure can then
// be used from the static initializers of other files, whose order relative to this one is not
// fixed.
std::vector<Figure>& Registry() {
  static std::vector<Figure> figures;
  return figures;
}

// Keeps each benchmark's counters: the median of its repetitions when there are several,
// else its one run.
class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  explicit CollectingReporter(OutputOptions options) : ConsoleReporter(options) {}

  // Called by the library with each group of finished runs. The console output is kept by calling
  // the base first. Results are stored under function_name, which leaves out suffixes such as
  // /iterations:1 or /real_time, so a figure can name a benchmark exactly as it was registered.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      const std::string name = run.run_name.function_name;
      if (run.error_occurred) {
        errors_[name] = run.error_message;
        continue;
      }
      // Of the aggregates only the median is kept; mean, standard deviation and the like are
      // dropped.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      Result& result = results_[name];
      // A single repetition must not replace a median already stored. Without a median, a later
      // run of the same name overwrites the earlier one.
      if (run.run_type == Run::RT_Iteration && result.fromMedian) continue;
      result.fromMedian = run.run_type == Run::RT_Aggregate;
      result.counters.clear();
      for (const auto& [key, counter] : run.counters) result.counters[key] = counter.value;
      result.counters["real_time_ns"] = run.GetAdjustedRealTime();
    }
  }

  struct Result {
    bool fromMedian = false;
    std::map<std::string, double> counters;
  };
  // The counter, or NAN when the benchmark did not run or has no such counter.
  double Value(const std::string& bench, const std::string& counter) const {
    const auto found = results_.find(bench);
    if (found == results_.end()) return NAN;
    const auto value = found->second.counters.find(counter);
    return value == found->second.counters.end() ? NAN : value->second;
  }
  std::string Error(const std::string& bench) const {
    const auto found = errors_.find(bench);
    return found == errors_.end() ? std::string() : found->second;
  }

 private:
  std::map<std::string, Result> results_;
  std::map<std::string, std::string> errors_;
};

// JSON has no NaN or infinity: a figure without a finite value is null.
std::string Number(double v) {
  if (!std::isfinite(v)) return "null";
  char text[64];
  // Six significant digits: 1234567 becomes 1.23457e+06, which is still a valid JSON number.
  std::snprintf(text, sizeof text, "%.6g", v);
  return text;
}

// Escapes quotes and backslashes only, so a"b becomes "a\"b". Control characters pass through
// unchanged, so names, units and the other texts of a figure must not contain them.
std::string Quoted(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A ratio has no unit, so its target reads ">= 0.5", while the two limits on the value itself
// carry the unit, as in "<= 15 s".
std::string TargetText(const Figure& f) {
  char text[64];
  switch (f.limit) {
    case Limit::kRatioAtLeast:
      std::snprintf(text, sizeof text, ">= %g", f.target);
      break;
    case Limit::kAtMost:
      std::snprintf(text, sizeof text, "<= %g %s", f.target, f.unit.c_str());
      break;
    case Limit::kExactly:
      std::snprintf(text, sizeof text, "== %g %s", f.target, f.unit.c_str());
      break;
    case Limit::kReport:
      return "report";
  }
  return text;
}

// "met", "MISSED" or "not measured".
std::string Verdict(const Figure& f, double value, double ratio) {
  // NaN has to be caught first: every comparison with it is false, so an unmeasured figure would
  // otherwise come out as "MISSED".
  if (std::isnan(value)) return "not measured";
  switch (f.limit) {
    case Limit::kRatioAtLeast:
      if (std::isnan(ratio)) return "not measured";
      return ratio >= f.target ? "met" : "MISSED";
    case Limit::kAtMost:
      return value <= f.target ? "met" : "MISSED";
    case Limit::kExactly:
      // Exact equality of doubles suits whole counts: 2000 delivered messages are represented
      // without rounding.
      return value == f.target ? "met" : "MISSED";
    case Limit::kReport:
      return "-";
  }
  return "-";
}

// Prints the table and builds the JSON text in one pass over the figures, then writes the file. It
// returns 1 only when the file cannot be opened; missed targets are counted and printed but leave
// the status at 0.
int Report(const CollectingReporter& reporter, const char* path) {
  std::printf("\n%-58s %12s %-6s %12s %8s %10s  %s\n", "figure", "value", "unit", "baseline",
              "ratio", "target", "");
  std::string json = "[\n";
  int missed = 0;
  bool first = true;
  for (const Figure& f : Registry()) {
    // A missing benchmark or counter gives NaN, which survives the scaling and ends as "not
    // measured" in the verdict and null in the JSON.
    const double value = reporter.Value(f.bench, f.counter) * f.scale;
    const bool hasBaseline = !f.baselineBench.empty();
    // Without a counter of its own the baseline is read from the same counter as the value. A
    // separate one is for a benchmark that measures both sides in one run.
    const std::string& baseCounter = f.baselineCounter.empty() ? f.counter : f.baselineCounter;
    const double base = hasBaseline ? reporter.Value(f.baselineBench, baseCounter) * f.scale : NAN;
    // The scale is on both sides and cancels out. With a value of 6, a baseline of 2 and a bound
    // of 1 the ratio is 3.
    const double ratio = hasBaseline ? value / base / f.bound : NAN;
    const std::string verdict = Verdict(f, value, ratio);
    if (verdict == "MISSED") ++missed;
    std::printf("%-58s %12s %-6s %12s %8s %10s  %s", f.name.c_str(), Number(value).c_str(),
                f.unit.c_str(), hasBaseline ? Number(base).c_str() : "-",
                hasBaseline ? Number(ratio).c_str() : "-", TargetText(f).c_str(), verdict.c_str());
    if (hasBaseline) std::printf("  (baseline: %s)", f.baseline.c_str());
    const std::string error = reporter.Error(f.bench) + reporter.Error(f.baselineBench);
    if (!error.empty()) std::printf("  error: %s", error.c_str());
    std::printf("\n");
    // The separator goes before each object except the first, because JSON allows no comma after
    // the last one.
    json += first ? "" : ",\n";
    first = false;
    json += "  {\"name\": " + Quoted(f.name) + ", \"value\": " + Number(value) +
            ", \"unit\": " + Quoted(f.unit) +
            ", \"baseline\": " + Quoted(hasBaseline ? f.baseline : "none") +
            ", \"baseline_value\": " + Number(base) + ", \"ratio\": " + Number(ratio) +
            ", \"target\": " + Quoted(TargetText(f)) + ", \"verdict\": " + Quoted(verdict) +
            ", \"bench\": " + Quoted(f.bench) + "}";
  }
  json += "\n]\n";
  if (FILE* out = std::fopen(path, "w")) {
    std::fputs(json.c_str(), out);
    std::fclose(out);
    std::printf("\nfigures written to %s; %d missed\n", path, missed);
  } else {
    std::fprintf(stderr, "cannot write %s\n", path);
    return 1;
  }
  return 0;
}

}  // namespace

// Figures are reported in the order in which they were registered.
void RegisterFigure(Figure figure) {
  Registry().push_back(std::move(figure));
}
const std::vector<Figure>& Figures() {
  return Registry();
}

}  // namespace tarnmail::bench

int main(int argc, char** argv) {
  // Handled before anything else: the benchmark library would reject this flag, and the child must
  // run the burst alone. The flag counts only as the sole argument, which is how RunChild passes
  // it.
  if (argc == 2 && std::strcmp(argv[1], tarnmail::bench::kBurstChildFlag) == 0) {
    return tarnmail::bench::RunBurstChild();
  }
  // Fixed allocator thresholds: otherwise glibc moves its mmap threshold as large blocks come
  // and go, and whether a 1 or 16 MiB buffer is fresh mapped memory (page faults) or reused
  // heap depends on what ran before, not on the code measured.
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  mallopt(M_TRIM_THRESHOLD, 512 << 20);
  const char* path = "build/bench-results.json";
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    constexpr const char kFlag[] = "--figures_out=";
    // The minus one leaves out the terminating NUL, so just the 14 characters of the prefix are
    // compared and then skipped. The flag is kept out of args, or ReportUnrecognizedArguments
    // would refuse it. If it is given twice, the last one wins.
    if (std::strncmp(argv[i], kFlag, sizeof kFlag - 1) == 0) {
      path = argv[i] + sizeof kFlag - 1;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  // Initialize removes the flags it knows and lowers count; whatever remains after the program
  // name is unrecognized and ends the run.
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  // Colour codes are used only on a terminal, so redirected output stays plain text.
  tarnmail::bench::CollectingReporter reporter(isatty(STDOUT_FILENO) != 0
                                                   ? benchmark::ConsoleReporter::OO_Defaults
                                                   : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return tarnmail::bench::Report(reporter, path);
}
