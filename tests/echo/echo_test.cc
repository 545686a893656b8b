// tarnmail-echo and tarnmail-sim as two processes on real mail servers: every form crosses and
// is verified; two servers for two domains relay to each other; and the faults mail systems
// have, each in the middle of a run: the echo killed and started again, Dovecot (IMAP and
// submission) killed and started again, OpenSMTPD the same, the echo's connections dropped by
// the server while it idles. After each, every message the simulator sent is answered.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <thread>

#include "tests/echo/processes.h"

namespace echo_test {
namespace {

using Json = nlohmann::json;

std::vector<std::string> EchoArgs(const Server& server, std::vector<std::string> more = {}) {
  std::vector<std::string> args = {TARNMAIL_ECHO_PATH, "--server", server.Dir()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

std::vector<std::string> SimArgs(const Server& server, const std::string& farEnd, unsigned messages,
                                 std::vector<std::string> more = {}) {
  std::vector<std::string> args = {TARNMAIL_SIM_PATH,
                                   "--server",
                                   server.Dir(),
                                   "--far-end",
                                   farEnd,
                                   "-n",
                                   std::to_string(messages),
                                   "-c",
                                   "real",
                                   "-p",
                                   "0",
                                   "-t",
                                   "90000",
                                   "--json"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Waits (real clock) until condition holds, up to seconds.
template <typename Condition>
bool Eventually(Condition condition, unsigned seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

Json SimReport(Child& sim) {
  const int status = sim.Wait(120);
  EXPECT_NE(status, -1) << "the simulator did not finish";
  Json report = Json::parse(sim.Out(), nullptr, false);
  EXPECT_FALSE(report.is_discarded()) << sim.Out() << sim.Err();
  return report;
}

// Every message sent is answered, nothing lost or damaged; duplicates are allowed where a
// fault may repeat an answer (they are counted, and reported by the caller).
void ExpectAllAnswered(const Json& report, unsigned messages) {
  EXPECT_EQ(report.value("sent", 0u), messages) << report.dump();
  EXPECT_EQ(report.value("answered", 0u), messages) << report.dump();
  EXPECT_EQ(report.value("verified", 0u), messages) << report.dump();
  EXPECT_EQ(report.value("lost", 1u), 0u) << report.dump();
  EXPECT_EQ(report.value("damaged", 1u), 0u) << report.dump();
}

class EchoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (!server_.Start(&error)) GTEST_SKIP() << error;
  }
  // Runs the simulator while fault() strikes once the echo has answered `after` messages.
  template <typename Fault>
  Json RunWithFault(unsigned messages, unsigned after, Fault fault) {
    Child sim;
    EXPECT_TRUE(sim.Start(SimArgs(server_, "echo@localhost", messages, {"-w", "20"}), "sim"));
    EXPECT_TRUE(Eventually([&] { return server_.LogLines("lmtp(device)") >= after; }, 60))
        << "no answers arrived";
    fault();
    return SimReport(sim);
  }

  Server server_;
};

TEST_F(EchoTest, EveryFormCrossesBetweenTwoProcessesAndTheEchoStopsCleanly) {
  Child echo;
  ASSERT_TRUE(echo.Start(EchoArgs(server_, {"-v", "--json"}), "echo"));
  Child sim;
  ASSERT_TRUE(sim.Start(SimArgs(server_, "echo@localhost", 25), "sim"));
  const Json report = SimReport(sim);
  ExpectAllAnswered(report, 25);
  EXPECT_EQ(report.value("duplicated", 1u), 0u);
  for (const char* form : {"utf16", "8bit", "html", "mime", "attachment"}) {
    EXPECT_EQ(report["verifiedByForm"].value(form, 0u), 5u) << form << " " << report.dump();
  }

  echo.Signal(SIGTERM);
  EXPECT_EQ(echo.Wait(30), 0) << echo.Err();
  const Json counts = Json::parse(echo.Out(), nullptr, false);
  ASSERT_FALSE(counts.is_discarded()) << echo.Out();
  EXPECT_EQ(counts.value("answered", 0u), 25u);
  EXPECT_EQ(counts.value("unconfirmed", 1u), 0u);
  EXPECT_EQ(counts.value("removalsPending", 1u), 0u);
  // One line per message with -v, and the answered messages left the echo's inbox.
  EXPECT_EQ(CountOf(echo.Err(), "tarnmail-echo: answered SM:"), 25) << echo.Err();
  EXPECT_EQ(server_.InboxCount("echo"), 0u);
}

TEST_F(EchoTest, EchoKilledMidRunAndStartedAgainLosesNothingTheServerHad) {
  auto echo = std::make_unique<Child>();
  ASSERT_TRUE(echo->Start(EchoArgs(server_), "echo"));
  const Json report = RunWithFault(60, 15, [&] {
    echo->Signal(SIGKILL);
    EXPECT_EQ(echo->Wait(10), 128 + SIGKILL);
    // Without -v no line per message.
    EXPECT_EQ(CountOf(echo->Err(), "answered SM:"), 0) << echo->Err();
    echo = std::make_unique<Child>();
    EXPECT_TRUE(echo->Start(EchoArgs(server_), "echo"));
  });
  ExpectAllAnswered(report, 60);
  // What the killed echo had answered but not yet removed is answered again by the new one.
  std::printf("echo killed after 15 answers: duplicated %u, %u ms\n",
              report.value("duplicated", 0u), report.value("clockMs", 0u));
}

// The case a killed echo loses something in: answers it handed to its device while the server
// could not take them (OpenSMTPD down, so Dovecot's submission refuses) die with its store.
// Their messages stay on the server, since the echo removes a message only once its answer is
// out, and the next echo answers them.
TEST_F(EchoTest, AnswersNotYetAcceptedDieWithTheEchoAndAreAnsweredAfterItsRestart) {
  Child sim;
  ASSERT_TRUE(sim.Start(SimArgs(server_, "echo@localhost", 20, {"-w", "20"}), "sim"));
  ASSERT_TRUE(Eventually([&] { return server_.InboxCount("echo") == 20; }, 30));
  server_.KillSmtp();
  {
    Child echo;
    ASSERT_TRUE(echo.Start(EchoArgs(server_), "echo"));
    // Every answer tried once and refused; the device keeps them in its Outbox.
    ASSERT_TRUE(Eventually([&] { return CountOf(echo.Err(), "send failed") >= 20; }, 30))
        << echo.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // removals would be out now
    echo.Signal(SIGKILL);
    EXPECT_EQ(echo.Wait(10), 128 + SIGKILL);
  }
  EXPECT_EQ(server_.InboxCount("echo"), 20u);
  std::string error;
  ASSERT_TRUE(server_.StartSmtp(&error)) << error;
  Child echo;
  ASSERT_TRUE(echo.Start(EchoArgs(server_), "echo"));
  const Json report = SimReport(sim);
  ExpectAllAnswered(report, 20);
  EXPECT_EQ(report.value("duplicated", 1u), 0u);
}

TEST_F(EchoTest, ImapServerKilledMidRunAndStartedAgain) {
  Child echo;
  ASSERT_TRUE(echo.Start(EchoArgs(server_), "echo"));
  const Json report = RunWithFault(60, 15, [&] {
    server_.KillImap();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // down for a moment
    std::string error;
    EXPECT_TRUE(server_.StartImap(&error)) << error;
  });
  ExpectAllAnswered(report, 60);
  std::printf("Dovecot killed after 15 answers: duplicated %u\n", report.value("duplicated", 0u));
}

TEST_F(EchoTest, SmtpServerKilledMidRunAndStartedAgain) {
  Child echo;
  ASSERT_TRUE(echo.Start(EchoArgs(server_), "echo"));
  const Json report = RunWithFault(60, 15, [&] {
    server_.KillSmtp();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string error;
    EXPECT_TRUE(server_.StartSmtp(&error)) << error;
  });
  ExpectAllAnswered(report, 60);
  std::printf("OpenSMTPD killed after 15 answers: duplicated %u\n", report.value("duplicated", 0u));
}

TEST_F(EchoTest, ConnectionsDroppedWhileTheEchoIdles) {
  Child echo;
  ASSERT_TRUE(echo.Start(EchoArgs(server_), "echo"));
  {
    Child sim;
    ASSERT_TRUE(sim.Start(SimArgs(server_, "echo@localhost", 5), "sim"));
    ExpectAllAnswered(SimReport(sim), 5);
  }
  // The echo idles in IDLE; the server ends its sessions, and the echo logs in again.
  const std::size_t logins = server_.LogLines("imap-login: Info: Login: user=<echo>");
  ASSERT_TRUE(server_.Kick("echo"));
  ASSERT_TRUE(Eventually(
      [&] { return server_.LogLines("imap-login: Info: Login: user=<echo>") > logins; }, 20));
  Child sim;
  ASSERT_TRUE(sim.Start(SimArgs(server_, "echo@localhost", 10), "sim"));
  ExpectAllAnswered(SimReport(sim), 10);
}

// Two servers, each for its own domain, relaying the other's mail to it by SMTP: the simulator
// on a.test, the echo on b.test.
TEST(EchoFederationTest, MessagesCrossBetweenTwoDomains) {
  const std::uint16_t a = FreeBase(3), b = FreeBase(1001);
  ASSERT_NE(a, b);
  Server serverA, serverB;
  std::string error;
  if (!serverA.Start(&error,
                     {{"MAIL_DOMAIN", "a.test"}, {"MAIL_RELAY", "b.test=" + std::to_string(b + 1)}},
                     a)) {
    GTEST_SKIP() << error;
  }
  ASSERT_TRUE(serverB.Start(
      &error, {{"MAIL_DOMAIN", "b.test"}, {"MAIL_RELAY", "a.test=" + std::to_string(a + 1)}}, b))
      << error;
  Child echo;
  ASSERT_TRUE(echo.Start(EchoArgs(serverB, {"--json"}), "echo"));
  Child sim;
  ASSERT_TRUE(sim.Start(SimArgs(serverA, "echo@b.test", 20), "sim"));
  const Json report = SimReport(sim);
  ExpectAllAnswered(report, 20);
  echo.Signal(SIGINT);
  ASSERT_EQ(echo.Wait(30), 0) << echo.Err();
  const Json counts = Json::parse(echo.Out(), nullptr, false);
  EXPECT_EQ(counts.value("address", ""), "echo@b.test");
  EXPECT_EQ(counts.value("answered", 0u), 20u);
  // The answers came into a.test from b.test's relay, the messages into b.test from a.test's.
  EXPECT_GE(serverA.LogLines("lmtp(device)"), 20u);
  EXPECT_GE(serverB.LogLines("lmtp(echo)"), 20u);
}

}  // namespace
}  // namespace echo_test
