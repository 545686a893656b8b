// tarnmail-sim as a command: the JSON it writes for scripts, the progress line it draws on a
// terminal (seen through a pseudo-terminal) and does not draw elsewhere, and --quiet.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

struct Outcome {
  int status = -1;  // the exit status
  std::string out;  // standard output; on a terminal, everything the terminal showed
  std::string err;
};

std::vector<char*> Argv(std::vector<std::string>& args) {
  static char program[] = TARNMAIL_SIM_PATH;
  std::vector<char*> argv = {program};
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

std::string ReadAll(int fd) {
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) break;  // end of file, or EIO once a terminal's other side has closed
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

int ExitStatus(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Standard output and standard error each to a file: neither is a terminal.
Outcome RunToFiles(std::vector<std::string> args) {
  char outName[] = "/tmp/sim_command_out_XXXXXX";
  char errName[] = "/tmp/sim_command_err_XXXXXX";
  const int out = mkstemp(outName);
  const int err = mkstemp(errName);
  Outcome run;
  std::vector<char*> argv = Argv(args);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execv(argv[0], argv.data());
    _exit(127);
  }
  run.status = ExitStatus(pid);
  lseek(out, 0, SEEK_SET);
  lseek(err, 0, SEEK_SET);
  run.out = ReadAll(out);
  run.err = ReadAll(err);
  close(out);
  close(err);
  unlink(outName);
  unlink(errName);
  return run;
}

// Standard output and standard error on one pseudo-terminal of the given width.
Outcome RunOnTerminal(std::vector<std::string> args, unsigned short columns) {
  std::vector<char*> argv = Argv(args);
  winsize size{};
  size.ws_row = 24;
  size.ws_col = columns;
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, &size);
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  Outcome run;
  if (pid < 0) return run;
  run.out = ReadAll(terminal);
  run.status = ExitStatus(pid);
  close(terminal);
  return run;
}

TEST(SimCommand, JsonSummaryForScripts) {
  const Outcome run = RunToFiles({"-n", "25", "-p", "0.5", "--json"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(run.err, "");
  const nlohmann::json json = nlohmann::json::parse(run.out);
  EXPECT_EQ(json["options"]["messages"], 25);
  EXPECT_EQ(json["sent"], 25);
  EXPECT_EQ(json["answered"], 25);
  EXPECT_EQ(json["verified"], 25);
  EXPECT_EQ(json["lost"], 0);
  EXPECT_EQ(json["clean"], true);
  EXPECT_GT(json["partialAnswers"].get<int>(), 0);
  // Every first answer sits in exactly one row of the histogram.
  int counted = 0;
  for (const nlohmann::json& row : json["roundTrips"]["histogram"])
    counted += row["count"].get<int>();
  EXPECT_EQ(counted, 25);
  EXPECT_EQ(json["roundTrips"]["count"], 25);

  // A run that fails says so in the JSON and in its exit status.
  const Outcome timedOut = RunToFiles({"-n", "25", "-t", "1", "--json"});
  EXPECT_EQ(timedOut.status, 1);
  const nlohmann::json failed = nlohmann::json::parse(timedOut.out);
  EXPECT_EQ(failed["timedOut"], true);
  EXPECT_EQ(failed["clean"], false);
}

TEST(SimCommand, ProgressLineOnATerminalOnly) {
  const Outcome terminal = RunOnTerminal({"-n", "40"}, 40);
  ASSERT_EQ(terminal.status, 0) << terminal.out;
  // The line is drawn at least once (the first change draws at once), cut to 39 columns,
  // redrawn in place with carriage returns and blanked before the summary.
  const std::size_t first = terminal.out.find("\rsent ");
  ASSERT_NE(first, std::string::npos) << terminal.out;
  const std::size_t summary = terminal.out.find("tarnmail-sim: 40 messages");
  ASSERT_NE(summary, std::string::npos) << terminal.out;
  ASSERT_LT(first, summary);
  const std::string drawn = terminal.out.substr(first, summary - first);
  EXPECT_NE(drawn.find("/40  answered "), std::string::npos) << drawn;
  EXPECT_NE(drawn.find("  verified "), std::string::npos) << drawn;
  EXPECT_EQ(drawn.find('\n'), std::string::npos) << drawn;
  std::size_t start = 0;
  while ((start = drawn.find('\r', start)) != std::string::npos) {
    const std::size_t end = drawn.find('\r', start + 1);
    const std::string segment =
        drawn.substr(start + 1, end == std::string::npos ? end : end - start - 1);
    EXPECT_LE(segment.size(), 39u) << segment;
    start = start + 1;
  }
  EXPECT_EQ(drawn.back(), '\r');  // blanked: the summary starts at the line's beginning
  EXPECT_NE(terminal.out.find("OK: nothing lost or damaged"), std::string::npos);

  // A wide terminal shows the whole line: rate and time left too.
  const Outcome wide = RunOnTerminal({"-n", "40"}, 200);
  ASSERT_EQ(wide.status, 0) << wide.out;
  EXPECT_NE(wide.out.find("/s  "), std::string::npos) << wide.out;
  EXPECT_NE(wide.out.find(" left"), std::string::npos) << wide.out;

  // Not a terminal: the same run draws nothing of the kind.
  const Outcome files = RunToFiles({"-n", "40"});
  ASSERT_EQ(files.status, 0) << files.out << files.err;
  EXPECT_EQ(files.err, "");
  EXPECT_EQ(files.out.find('\r'), std::string::npos);
  EXPECT_EQ(files.out.find("sent 0/40"), std::string::npos);
  EXPECT_NE(files.out.find("round trips"), std::string::npos);  // the histogram's rows
}

TEST(SimCommand, QuietWritesNothingAndTheExitStatusTells) {
  const Outcome quietTerminal = RunOnTerminal({"-n", "10", "--quiet"}, 80);
  EXPECT_EQ(quietTerminal.status, 0);
  EXPECT_EQ(quietTerminal.out, "");
  const Outcome quietFailing = RunToFiles({"-n", "10", "-t", "1", "-q"});
  EXPECT_EQ(quietFailing.status, 1);
  EXPECT_EQ(quietFailing.out, "");
  EXPECT_EQ(quietFailing.err, "");
  // --json still writes its summary.
  const Outcome quietJson = RunToFiles({"-n", "10", "-q", "--json"});
  EXPECT_EQ(quietJson.status, 0);
  EXPECT_EQ(nlohmann::json::parse(quietJson.out)["verified"], 10);
}

TEST(SimCommand, BadCommandLineExitsTwo) {
  const Outcome run = RunToFiles({"--json=yes"});
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("unknown option"), std::string::npos) << run.err;
}

}  // namespace
