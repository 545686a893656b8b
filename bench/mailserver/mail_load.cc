// Many devices on one real mail server: 8 device processes, 4 tarnmail-sim and 4 tarnmail-echo
// in pairs (d1 with e1, ...), each simulator sending MESSAGES / 4 (default 5,000 in all)
// through a private Dovecot + OpenSMTPD. Exact accounting from every process's JSON (each
// message answered once; a second delivery is counted and reported with the echoes' counts
// that explain it), messages per second, and p50/p99 of the round trip from SendInBody or
// SendAsAttachment to the answer's DeliveryCallback over all messages. The figures are added
// to the benchmarks' JSON (argv[1], default build/bench-results.json); where the servers cannot
// start, a line says so and the figures are written as skipped.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::json;
// The figures' names and their "8_processes" tag are fixed text that assumes 4 pairs, so they have
// to change together with this number.
constexpr int kPairs = 4;

// A file that cannot be opened reads as an empty string, which the callers' non-throwing JSON
// parse then reports as discarded.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns in the parent as soon as the child exists, without waiting for the program to start.
// execv does not search PATH, so argv[0] has to be a path. The child's output and error files are
// emptied first, so each holds this run only.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out, const std::string& err) {
  const pid_t pid = fork();
  if (pid != 0) return pid;
  dup2(open("/dev/null", O_RDONLY), 0);
  dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
  dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  execv(args[0], args.data());
  // Reached only when execv fails. _exit skips the exit handlers and stdio buffers copied from the
  // parent, which would otherwise print pending text twice; 127 then comes back through WaitFor.
  _exit(127);
}

// Folds both ways of ending into one number, as a shell does: exit code 3 gives 3, death by
// SIGTERM (15) gives 143. Any signal therefore counts as a failure in main's worst status.
int WaitFor(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at =
      static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// The "bench" value is the key by which AddFigures recognizes this program's entries, so the two
// strings have to stay equal. A null value marks a figure that was not measured.
Json Figure(const std::string& name, const Json& value, const std::string& unit,
            const std::string& verdict) {
  return {{"name", name},
          {"value", value},
          {"unit", unit},
          {"baseline", "none"},
          {"baseline_value", nullptr},
          {"ratio", nullptr},
          {"target", "report"},
          {"verdict", verdict},
          {"bench", "mail_load/8_processes"}};
}

// Reads the whole file before rewriting it, keeping other benchmarks' entries in their order. A
// missing file, or one that is not a JSON array, is replaced by a new array. Entries have to be
// objects, because value() throws on anything else.
void AddFigures(const std::string& path, const std::vector<Json>& figures) {
  Json all = Json::parse(ReadFile(path), nullptr, false);
  if (!all.is_array()) all = Json::array();
  // A second run replaces this run's figures instead of adding to them.
  Json kept = Json::array();
  for (const Json& figure : all) {
    if (figure.value("bench", "") != "mail_load/8_processes") kept.push_back(figure);
  }
  for (const Json& figure : figures) kept.push_back(figure);
  std::ofstream(path) << kept.dump(1) << "\n";
}

// Uses the same names as a measured run for these three. The tag, not the name, decides what is
// replaced, so a skip also drops the two count figures of an earlier run.
std::vector<Json> Skipped(const std::string& why) {
  std::printf("mail load run skipped: %s\n", why.c_str());
  std::vector<Json> figures;
  for (const char* name :
       {"mail load, 8 processes: messages per second", "mail load, 8 processes: round trip p50",
        "mail load, 8 processes: round trip p99"}) {
    figures.push_back(Figure(name, nullptr, "", "skipped: " + why));
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string results = argc > 1 ? argv[1] : "build/bench-results.json";
  const char* messagesEnv = std::getenv("MESSAGES");
  const unsigned total =
      messagesEnv != nullptr ? static_cast<unsigned>(std::atoi(messagesEnv)) : 5000;
  // Division rounds down and each simulator sends at least one: MESSAGES=10 gives 2 each, 8 in
  // all. The accounting below therefore compares with kPairs * each, not with total.
  const unsigned each = std::max(1u, total / kPairs);
  if (geteuid() != 0 ||
      std::system("command -v dovecot >/dev/null && command -v smtpd >/dev/null") != 0) {
    // Skipping exits with 0, so a machine without the servers does not fail the benchmarks.
    AddFigures(results, Skipped("Dovecot/OpenSMTPD missing or not root"));
    return 0;
  }
  // mkdtemp writes the final name over the X's, so this has to be a writable array and is copied
  // to dir only afterwards.
  char pattern[] = "/tmp/tarnmail-mail-load-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::string dir = pattern;
  // Spreads runs by process id, 3 numbers apart: pid 12345 gives 32000 + 345 * 3 = 33035, and the
  // highest base is 34997.
  const unsigned base = 32000 + static_cast<unsigned>(getpid() % 1000) * 3;
  std::string users;
  // Each name brings its own leading space, so the list can follow the base number directly in the
  // command.
  for (int i = 1; i <= kPairs; ++i) users += " d" + std::to_string(i) + " e" + std::to_string(i);
  const std::string start = std::string(TARNMAIL_SOURCE_DIR "/scripts/mail-server-start.sh ") +
                            dir + " " + std::to_string(base) + users + " >" + dir +
                            "/start.log 2>&1 </dev/null";
  if (std::system(start.c_str()) != 0) {
    // The folder stays in place here, because the printed reason points to its start.log.
    AddFigures(results, Skipped("the servers could not start here (" + dir + "/start.log)"));
    return 0;
  }

  std::vector<pid_t> echoes, sims;
  for (int i = 1; i <= kPairs; ++i) {
    const std::string n = std::to_string(i);
    echoes.push_back(Spawn({TARNMAIL_ECHO_PATH, "--server", dir, "--user", "e" + n, "--json"},
                           dir + "/e" + n + ".json", dir + "/e" + n + ".log"));
  }
  // The clock starts after the echoes are spawned but before the first simulator, so it includes
  // the simulators' own start-up.
  const auto started = std::chrono::steady_clock::now();
  for (int i = 1; i <= kPairs; ++i) {
    const std::string n = std::to_string(i);
    // Simulator dN writes only to eN, which keeps the pairs apart, and -S gets a different value
    // in each. Standard output goes to the .json file that is parsed later, standard error to the
    // .log.
    sims.push_back(Spawn({TARNMAIL_SIM_PATH,
                          "--server",
                          dir,
                          "--user",
                          "d" + n,
                          "--far-end",
                          "e" + n + "@localhost",
                          "-n",
                          std::to_string(each),
                          "-c",
                          "real",
                          "-p",
                          "0",
                          "-w",
                          "64",
                          "-t",
                          "600000",
                          "-S",
                          n,
                          "--json"},
                         dir + "/d" + n + ".json", dir + "/d" + n + ".log"));
  }
  int worst = 0;
  // Waiting in order still ends with the slowest simulator, since one that has already finished
  // returns at once. The time is taken before the echoes are stopped, so their shutdown is not in
  // the rate.
  for (pid_t sim : sims) worst = std::max(worst, WaitFor(sim));
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Echoes run until every simulator is done. All are signalled before the first wait, so they
  // shut down side by side, and the waits ensure that their output files are complete before they
  // are read.
  for (pid_t echo : echoes) kill(echo, SIGTERM);
  for (pid_t echo : echoes) WaitFor(echo);

  unsigned sent = 0, answered = 0, verified = 0, lost = 0, damaged = 0, duplicated = 0;
  unsigned echoReceived = 0, echoAnswered = 0;
  std::vector<double> samples;
  bool readable = true;
  for (int i = 1; i <= kPairs; ++i) {
    const std::string n = std::to_string(i);
    const Json d = Json::parse(ReadFile(dir + "/d" + n + ".json"), nullptr, false);
    const Json e = Json::parse(ReadFile(dir + "/e" + n + ".json"), nullptr, false);
    // One unreadable file leaves the whole pair out of the sums and rules out an exact result,
    // while the other pairs are still reported.
    if (d.is_discarded() || e.is_discarded()) {
      readable = false;
      continue;
    }
    sent += d.value("sent", 0u);
    answered += d.value("answered", 0u);
    verified += d.value("verified", 0u);
    lost += d.value("lost", 0u);
    damaged += d.value("damaged", 0u);
    duplicated += d.value("duplicated", 0u);
    echoReceived += e.value("received", 0u);
    echoAnswered += e.value("answered", 0u);
    // Samples of all pairs go into one list, so the percentiles cover all messages and are not
    // averages per pair. Unlike the counters, which default to 0, both keys have to be present.
    for (const Json& ms : d["roundTrips"]["samplesMs"]) samples.push_back(ms.get<double>());
  }
  const double rate = wall > 0 ? answered / wall : 0;
  const double p50 = Percentile(samples, 0.5), p99 = Percentile(samples, 0.99);
  // The casts let the difference go below zero: 4,998 answers to 5,000 messages print as -2.
  std::printf(
      "mail load, %d pairs of processes (tarnmail-sim dN -> tarnmail-echo eN) on one server:\n"
      "  sent %u, answered %u (verified %u), lost %u, damaged %u; deliveries beyond the first %u\n"
      "  echoes received %u and answered %u (answers beyond the messages sent: %d)\n"
      "  %.1f s wall, %.1f answered msg/s; round trip SendInBody/SendAsAttachment -> "
      "DeliveryCallback p50 %.0f ms, p99 %.0f ms over %zu messages\n",
      kPairs, sent, answered, verified, lost, damaged, duplicated, echoReceived, echoAnswered,
      static_cast<int>(echoAnswered) - static_cast<int>(sent), wall, rate, p50, p99,
      samples.size());
  // By default sent has to be 4 * 1250 = 5000, so a simulator that stopped early shows up even if
  // all it sent was answered. Repeated deliveries to the simulators do not count against it, but
  // an echo total that differs from sent does.
  const bool exact = readable && sent == kPairs * each && answered == sent && verified == sent &&
                     lost == 0 && damaged == 0 && echoReceived == sent && echoAnswered == sent;
  std::printf("  accounting: %s\n", exact ? "exact (each message answered once)"
                                          : "NOT exact: see the processes' JSON in the folder");
  const std::string verdict = exact ? "-" : "inexact accounting";
  AddFigures(
      results,
      {Figure("mail load, 8 processes: messages per second", rate, "msg/s", verdict),
       Figure("mail load, 8 processes: round trip p50", p50, "ms", verdict),
       Figure("mail load, 8 processes: round trip p99", p99, "ms", verdict),
       Figure("mail load, 8 processes: messages answered", answered, "msgs", verdict),
       Figure("mail load, 8 processes: deliveries beyond the first", duplicated, "msgs", verdict)});

  // Has to come before the removal below, as the stop script is given the same folder.
  std::system((std::string(TARNMAIL_SOURCE_DIR "/scripts/mail-server-stop.sh ") + dir +
               " fast >/dev/null 2>&1")
                  .c_str());
  // After any failure the folder is kept, since the logs and JSON in it are what explains the
  // result. A simulator's nonzero exit fails the run even when the counts are exact.
  if (exact && worst == 0) std::system(("rm -rf '" + dir + "'").c_str());
  return exact && worst == 0 ? 0 : 1;
}
