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

// These tests drive the state file's save and load code and the password lookup with files in a
// folder made for each test, so none sees another's files. One test saves a filled state and loads
// it back to compare the fields; the others write the text by hand, to show how older, absent,
// foreign or damaged files are read. The password test changes the process environment as well,
// and takes its variable out again before the cases that must find no password.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/tarnmail-state-XXXXXX";
    path_ = mkdtemp(pattern) != nullptr ? pattern : "/tmp";
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The stream is a temporary, closed at the end of the statement, so the text is on disk before a
// loader opens the file. An existing file is replaced, which lets the damaged-line loop reuse one
// name.
void Write(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
}

TEST(SyncStateTest, RoundTripKeepsEveryField) {
  TempDir dir;
  mailserver::SyncState state;
  state.storeStamp = "12.3";
  // This reference is used again after the second folder is inserted, so the container must keep
  // references valid across insertions, as std::map does.
  mailserver::FolderState& inbox = state.folders["INBOX"];
  inbox.uidValidity = 1798147439;
  inbox.highestUid = 12;
  inbox.messages[4] = {"<a@x>", 7, "1798147439:4"};
  inbox.messages[12] = {"", 0, ""};  // a dropped copy without a Message-ID
  mailserver::FolderState& service = state.folders["Service E-Mail"];
  service.uidValidity = 55;
  service.highestUid = 3;
  service.messages[3] = {"<b@x>", 9, "service:55:3"};
  // Removals still to carry out, in their order: moved, deleted, one without a Message-ID.
  service.removals = {{"service:55:2", "<c@x>", true}, {"service:54:8", "<d@x>", false}};
  inbox.removals = {{"1798147439:5", "", false}};
  std::string error;
  ASSERT_TRUE(mailserver::SaveSyncState(dir.File("s"), state, &error)) << error;
  mailserver::SyncState read;
  ASSERT_TRUE(mailserver::LoadSyncState(dir.File("s"), &read, &error)) << error;
  EXPECT_EQ(read.storeStamp, "12.3");
  // Checked before the lookups below, because operator[] would add a missing folder and hide its
  // loss.
  ASSERT_EQ(read.folders.size(), 2u);
  mailserver::FolderState& readInbox = read.folders["INBOX"];
  EXPECT_EQ(readInbox.uidValidity, inbox.uidValidity);
  EXPECT_EQ(readInbox.highestUid, 12u);
  ASSERT_EQ(readInbox.messages.size(), 2u);
  EXPECT_EQ(readInbox.messages[4].messageId, "<a@x>");
  EXPECT_EQ(readInbox.messages[4].entry, 7u);
  EXPECT_EQ(readInbox.messages[4].deviceRef, "1798147439:4");
  EXPECT_EQ(readInbox.messages[12].messageId, "");
  mailserver::FolderState& readService = read.folders["Service E-Mail"];
  EXPECT_EQ(readService.uidValidity, 55u);
  EXPECT_EQ(readService.highestUid, 3u);
  ASSERT_EQ(readService.messages.size(), 1u);
  EXPECT_EQ(readService.messages[3].deviceRef, "service:55:3");
  // Fatal on a mismatch, since indexing a shorter list would be undefined behaviour.
  ASSERT_EQ(readService.removals.size(), 2u);
  EXPECT_EQ(readService.removals[0].deviceRef, "service:55:2");
  EXPECT_EQ(readService.removals[0].messageId, "<c@x>");
  EXPECT_TRUE(readService.removals[0].move);
  // The 54 differs from the folder's uidValidity of 55: a removal keeps the reference it was
  // stored with, and is not rebuilt from the folder's present value.
  EXPECT_EQ(readService.removals[1].deviceRef, "service:54:8");
  EXPECT_EQ(readService.removals[1].messageId, "<d@x>");
  EXPECT_FALSE(readService.removals[1].move);
  ASSERT_EQ(readInbox.removals.size(), 1u);
  EXPECT_EQ(readInbox.removals[0].deviceRef, "1798147439:5");
  EXPECT_EQ(readInbox.removals[0].messageId, "");
  EXPECT_EQ(access(dir.File("s.new").c_str(), F_OK), -1);  // replaced by rename
}

TEST(SyncStateTest, FileOfTheFirstVersionLoadsAsTheInboxsState) {
  TempDir dir;
  // Version 1 has no folder lines, so its values all land under INBOX. A message line holds the
  // UID, entry, Message-ID and device reference: "message 4 7 <a@x> 1798147439:4" becomes
  // messages[4] with entry 7.
  Write(dir.File("v1"),
        "tarnmail-imap-state 1\nstore 77.1\nuidvalidity 1798147439\nhighest 9\n"
        "message 4 7 <a@x> 1798147439:4\nmessage 9 0 <b@x> -\n");
  mailserver::SyncState read;
  std::string error;
  ASSERT_TRUE(mailserver::LoadSyncState(dir.File("v1"), &read, &error)) << error;
  EXPECT_EQ(read.storeStamp, "77.1");
  ASSERT_EQ(read.folders.size(), 1u);
  mailserver::FolderState& inbox = read.folders["INBOX"];
  EXPECT_EQ(inbox.uidValidity, 1798147439u);
  EXPECT_EQ(inbox.highestUid, 9u);
  ASSERT_EQ(inbox.messages.size(), 2u);
  EXPECT_EQ(inbox.messages[4].deviceRef, "1798147439:4");
  EXPECT_EQ(inbox.messages[4].entry, 7u);
  EXPECT_EQ(inbox.messages[9].messageId, "<b@x>");
  EXPECT_TRUE(inbox.removals.empty());
}

TEST(SyncStateTest, FileWithoutRemovalsHasNoneWaiting) {
  TempDir dir;
  // The folder name holds a space, so it has to be read to the end of its line.
  Write(dir.File("v2"),
        "tarnmail-imap-state 2\nstore 77.1\nfolder Service E-Mail\nuidvalidity 5\nhighest 2\n"
        "message 2 7 <a@x> service:5:2\n");
  mailserver::SyncState read;
  std::string error;
  ASSERT_TRUE(mailserver::LoadSyncState(dir.File("v2"), &read, &error)) << error;
  EXPECT_EQ(read.folders["Service E-Mail"].messages.size(), 1u);
  EXPECT_TRUE(read.folders["Service E-Mail"].removals.empty());
}

TEST(SyncStateTest, AbsentFileIsEmptyAndForeignOrDamagedOnesAreRefused) {
  TempDir dir;
  mailserver::SyncState state;
  std::string error;
  // An absent file counts as success with nothing in it, unlike one that exists but cannot be
  // understood.
  EXPECT_TRUE(mailserver::LoadSyncState(dir.File("none"), &state, &error));
  EXPECT_TRUE(state.folders.empty());
  Write(dir.File("foreign"), "something else\n");
  EXPECT_FALSE(mailserver::LoadSyncState(dir.File("foreign"), &state, &error));
  EXPECT_NE(error.find("not one of ours"), std::string::npos);
  // Besides a message with no numeric UID, these are a removal with no device reference, one with
  // an unknown action, and one with a dash for its reference.
  for (const char* line :
       {"message x", "removal delete <a@x>", "removal drop <a@x> 5:1", "removal move <a@x> -"}) {
    Write(dir.File("damaged"), std::string("tarnmail-imap-state 2\n") + line + "\n");
    // Cleared so that the text found below comes from this round and not the one before.
    error.clear();
    EXPECT_FALSE(mailserver::LoadSyncState(dir.File("damaged"), &state, &error)) << line;
    EXPECT_NE(error.find("damaged line"), std::string::npos) << line;
  }
}

TEST(ServerSettingsTest, PasswordComesFromTheFileElseTheEnvironmentAndIsNeverInTheError) {
  TempDir dir;
  // The line ending, here both CR and LF, must not become part of the password.
  Write(dir.File("pw"), "s3cret\r\n");
  mailserver::ServerSettings settings;
  std::string error;
  settings.passwordFile = dir.File("pw");
  settings.passwordEnv = "TARNMAIL_TEST_PASSWORD";
  setenv("TARNMAIL_TEST_PASSWORD", "from-env", 1);
  // Both sources are set at this point, so this shows that the file wins.
  EXPECT_EQ(mailserver::ReadPassword(settings, &error).value_or(""), "s3cret");
  settings.passwordFile.clear();
  EXPECT_EQ(mailserver::ReadPassword(settings, &error).value_or(""), "from-env");
  unsetenv("TARNMAIL_TEST_PASSWORD");
  EXPECT_FALSE(mailserver::ReadPassword(settings, &error).has_value());
  // The error names the variable that was looked up, which tells the user what to set.
  EXPECT_NE(error.find("TARNMAIL_TEST_PASSWORD"), std::string::npos);
  // Once its line ending is removed nothing is left, and an empty password is refused instead of
  // being returned.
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
