// The state file and the password settings, without a server.
#include "platform/mailserver/sync_state.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "platform/mailserver/server_settings.h"

namespace mailserver_test {
namespace {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/tarnmail-state-XXXXXX";
    path_ = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void Write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST(SyncStateTest, RoundTripKeepsEveryField) {
  TempDir dir;
  mailserver::SyncState state;
  state.uidValidity = 1798147439;
  state.highestUid = 12;
  state.messages[4] = {"<a@x>", 7, "1798147439:4"};
  state.messages[12] = {"", 0, ""};  // a dropped copy without a Message-ID
  std::string error;
  ASSERT_TRUE(mailserver::SaveSyncState(dir.File("s"), state, &error)) << error;
  mailserver::SyncState read;
  ASSERT_TRUE(mailserver::LoadSyncState(dir.File("s"), &read, &error)) << error;
  EXPECT_EQ(read.uidValidity, state.uidValidity);
  EXPECT_EQ(read.highestUid, 12u);
  ASSERT_EQ(read.messages.size(), 2u);
  EXPECT_EQ(read.messages[4].messageId, "<a@x>");
  EXPECT_EQ(read.messages[4].entry, 7u);
  EXPECT_EQ(read.messages[4].deviceRef, "1798147439:4");
  EXPECT_EQ(read.messages[12].messageId, "");
  EXPECT_EQ(access(dir.File("s.new").c_str(), F_OK), -1);  // replaced by rename
}

TEST(SyncStateTest, AbsentFileIsEmptyAndForeignOrDamagedOnesAreRefused) {
  TempDir dir;
  mailserver::SyncState state;
  std::string error;
  EXPECT_TRUE(mailserver::LoadSyncState(dir.File("none"), &state, &error));
  EXPECT_EQ(state.uidValidity, 0u);
  Write(dir.File("foreign"), "something else\n");
  EXPECT_FALSE(mailserver::LoadSyncState(dir.File("foreign"), &state, &error));
  EXPECT_NE(error.find("not one of ours"), std::string::npos);
  Write(dir.File("damaged"), "tarnmail-imap-state 1\nmessage x\n");
  EXPECT_FALSE(mailserver::LoadSyncState(dir.File("damaged"), &state, &error));
  EXPECT_NE(error.find("damaged line"), std::string::npos);
}

TEST(ServerSettingsTest, PasswordComesFromTheFileElseTheEnvironmentAndIsNeverInTheError) {
  TempDir dir;
  Write(dir.File("pw"), "s3cret\r\n");
  mailserver::ServerSettings settings;
  std::string error;
  settings.passwordFile = dir.File("pw");
  settings.passwordEnv = "TARNMAIL_TEST_PASSWORD";
  setenv("TARNMAIL_TEST_PASSWORD", "from-env", 1);
  EXPECT_EQ(mailserver::ReadPassword(settings, &error).value_or(""), "s3cret");
  settings.passwordFile.clear();
  EXPECT_EQ(mailserver::ReadPassword(settings, &error).value_or(""), "from-env");
  unsetenv("TARNMAIL_TEST_PASSWORD");
  EXPECT_FALSE(mailserver::ReadPassword(settings, &error).has_value());
  EXPECT_NE(error.find("TARNMAIL_TEST_PASSWORD"), std::string::npos);
  Write(dir.File("empty"), "\n");
  settings.passwordFile = dir.File("empty");
  EXPECT_FALSE(mailserver::ReadPassword(settings, &error).has_value());
  EXPECT_NE(error.find("empty"), std::string::npos);
  settings.passwordFile.clear();
  settings.passwordEnv.clear();
  EXPECT_FALSE(mailserver::ReadPassword(settings, &error).has_value());
  EXPECT_EQ(mailserver::Describe(settings).find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace mailserver_test
