// The whole road through a real mail server: the simulator's application sends with the
// library's exports (in the body and as an attachment), the device submits by SMTP, the far
// end answers through the server, the device's IMAP synchronisation brings the answers into
// the store and the library delivers them to the listener, every byte checked.
#include <gtest/gtest.h>

#include "platform/mapi/admin.h"
#include "sim_run.h"
#include "sim_server.h"
#include "tests/mailserver/server_fixture.h"

namespace mailserver_test {
namespace {

class SimOnServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (!server_.Start(&error)) GTEST_SKIP() << error;
    ASSERT_TRUE(mode_.Prepare(server_.Dir(), &error)) << error;
    sim::ServerMode::SetCurrent(&mode_);
  }
  void TearDown() override {
    sim::ServerMode::SetCurrent(nullptr);
    mode_.TearDown();
    mapi::admin::Reset();
  }

  MailServer server_;
  sim::ServerMode mode_;
};

TEST_F(SimOnServerTest, EveryFormCrossesTheServerAndIsVerified) {
  sim::Options options;
  options.messages = 20;
  options.virtualClock = false;
  options.partialShare = 0.3;
  options.timeoutMs = 90000;
  const sim::Report report = sim::RunSimulation(options);
  EXPECT_TRUE(report.setupError.empty()) << report.setupError;
  EXPECT_EQ(report.sent, 20u);
  EXPECT_EQ(report.verified, 20u);
  EXPECT_EQ(report.lost, 0u);
  EXPECT_EQ(report.damaged, 0u);
  EXPECT_EQ(report.duplicated, 0u);
  for (int form = 0; form < 5; ++form) EXPECT_EQ(report.verifiedByForm[form], 4u) << form;
  EXPECT_TRUE(report.Clean());
  for (const std::string& problem : report.problems) ADD_FAILURE() << problem;
}

TEST_F(SimOnServerTest, WrongPasswordIsTheRunsSetupErrorAndNothingIsSent) {
  {
    FILE* out = std::fopen(server_.PasswordFile("device").c_str(), "w");
    std::fputs("wrong\n", out);
    std::fclose(out);
  }
  sim::Options options;
  options.messages = 3;
  options.virtualClock = false;
  const sim::Report report = sim::RunSimulation(options);
  EXPECT_NE(report.setupError.find("refused the login of device"), std::string::npos)
      << report.setupError;
  EXPECT_EQ(report.sent, 0u);
  EXPECT_FALSE(report.Clean());
  EXPECT_EQ(server_.CountOnDisk("echo"), 0u);
}

}  // namespace
}  // namespace mailserver_test
