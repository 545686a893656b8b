// tarnmail-sim: the whole road on the simulated device. See --help.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "sim_options.h"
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
  options.progress = isatty(STDOUT_FILENO) != 0;
  sim::Progress progress;
  if (options.progress)
    progress = [](const sim::Report& report) { sim::DrawProgress(stdout, report); };
  const sim::Report report = sim::RunSimulation(options, progress);
  if (options.progress) sim::EndProgress(stdout);
  sim::PrintSummary(stdout, options, report);
  return report.Clean() ? 0 : 1;
}
