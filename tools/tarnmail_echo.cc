// tarnmail-echo: answers every tarnmail message for a channel key on a real mail account.
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <string>

#include "echo_options.h"
#include "echo_service.h"

int main(int argc, char** argv) {
  echo::Options options;
  bool help = false;
  std::string error;
  if (!echo::ParseOptions(argc, argv, &options, &help, &error)) {
    std::fprintf(stderr, "tarnmail-echo: %s\n\n%s", error.c_str(), echo::Usage(argv[0]).c_str());
    return 2;
  }
  if (help) {
    std::fputs(echo::Usage(argv[0]).c_str(), stdout);
    return 0;
  }
  if (!echo::ApplyServerDir(&options, &error)) {
    std::fprintf(stderr, "tarnmail-echo: %s\n", error.c_str());
    return 2;
  }
  // Blocked before any thread starts, so every thread inherits the mask and the loop takes
  // the signals itself, between two messages.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  echo::Counts counts;
  if (!echo::RunEcho(options, stop, &counts, &error)) {
    std::fprintf(stderr, "tarnmail-echo: %s\n", error.c_str());
    return 1;
  }
  if (options.json) std::fputs(echo::CountsJson(options, counts).c_str(), stdout);
  return 0;
}
