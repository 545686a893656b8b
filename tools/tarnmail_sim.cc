// tarnmail-sim: the whole road on the simulated device. See --help.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "sim_json.h"
#include "sim_options.h"
#include "sim_progress.h"
#include "sim_report.h"
#include "sim_run.h"

int main(int argc, char** argv) {
  sim::Options options;
  bool help = false;
  std::string error;
  if (!sim::ParseOptions(argc, argv, &options, &help, &error)) {
    std::fprintf(stderr, "tarnmail-sim: %s\n\n%s", error.c_str(), sim::Usage(argv[0]).c_str());
    return 2;
  }
  if (help) {
    std::fputs(sim::Usage(argv[0]).c_str(), stdout);
    return 0;
  }
  // The progress line goes to standard error, so that standard output holds only the summary
  // (or the JSON) even while a person watches the run.
  std::unique_ptr<sim::ProgressLine> line;
  sim::Progress progress;
  if (!options.quiet && isatty(STDERR_FILENO) != 0) {
    line = std::make_unique<sim::ProgressLine>(stderr, sim::TimeoutMs(options),
                                               sim::TerminalWidth(STDERR_FILENO));
    progress = [&line](const sim::Report& report) { line->Update(report); };
  }
  const sim::Report report = sim::RunSimulation(options, progress);
  if (line) line->Finish();
  if (options.json) {
    std::fputs(sim::SummaryJson(options, report).c_str(), stdout);
  } else if (!options.quiet) {
    sim::PrintSummary(stdout, options, report);
  }
  return report.Clean() ? 0 : 1;
}
