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
#ifdef TARNMAIL_MAILSERVER
#include "sim_server.h"
#endif

int main(int argc, char** argv) {
#ifdef TARNMAIL_MAILSERVER
  std::string server, farEnd, user;
  const bool serverMode = sim::ServerMode::TakeOption(&argc, argv, &server);
  const bool external = sim::ServerMode::TakeValue(&argc, argv, "--far-end", &farEnd);
  const bool otherUser = sim::ServerMode::TakeValue(&argc, argv, "--user", &user);
#endif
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
#ifdef TARNMAIL_MAILSERVER
  sim::ServerMode mode;
  if ((external || otherUser) && !serverMode) {
    std::fprintf(stderr, "tarnmail-sim: --far-end and --user need --server\n");
    return 2;
  }
  if (serverMode) {
    if (external) mode.SetExternalFarEnd(farEnd);
    if (otherUser) mode.SetUser(user);
    if (!mode.Prepare(server, &error)) {
      std::fprintf(stderr, "tarnmail-sim: %s\n", error.c_str());
      return 1;
    }
    options.virtualClock = false;  // the mail server's sockets wait on the real clock
    sim::ServerMode::SetCurrent(&mode);
  }
#endif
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
