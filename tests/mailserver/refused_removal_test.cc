// A removal the server refuses, or answers OK and does not carry out: it is kept and tried
// again after a wait that doubles up to a most, never in a loop against the server, and it is
// carried out once the server accepts. The server is a real Dovecot whose access control
// lists refuse (a move into a folder that takes nothing in) or quietly ignore (a deletion the
// user has no right to); every IMAP command reaches its raw log, with the server's times.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/mailserver/server_link.h"
#include "tests/mailserver/device_on_server.h"

namespace mailserver_test {
namespace {

namespace admin = mapi::admin;
namespace fs = std::filesystem;

TEST(RemovalWaitTest, DoublesFromTheFirstUpToTheMost) {
  const mailserver::ServerSettings defaults;
  std::vector<std::uint32_t> waits;
  std::uint32_t wait = 0;
  for (int refused = 0; refused < 8; ++refused) {
    wait = mailserver::NextRemovalWait(wait, defaults);
    waits.push_back(wait);
  }
  EXPECT_EQ(waits,
            (std::vector<std::uint32_t>{2000, 4000, 8000, 16000, 32000, 64000, 120000, 120000}));
  mailserver::ServerSettings odd;
  odd.removalRetryFirstMs = 5000;
  odd.removalRetryMostMs = 3000;
  EXPECT_EQ(mailserver::NextRemovalWait(0, odd), 3000u);
}

class RefusedRemovalTest : public DeviceOnServerTest {
 protected:
  void SetUp() override {
    admin::Reset();
    std::string error;
    if (!server_.Start(&error, {{"MAIL_ACL", "yes"}, {"MAIL_RAWLOG", "yes"}})) {
      GTEST_SKIP() << error;
    }
  }

  // A user's folder, made on disk, whose access list is rights ("lr": it takes nothing in).
  // The inbox is folder "".
  void MakeFolder(const std::string& user, const std::string& folder, const std::string& rights) {
    const std::string base = server_.Dir() + "/mail/" + user + "/." + folder;
    for (const char* sub : {"", "/new", "/cur", "/tmp"}) {
      fs::create_directories(base + sub);
      ASSERT_EQ(chown((base + sub).c_str(), 65534, 65534), 0);  // the mail processes' user
    }
    std::ofstream(base + "/maildirfolder");
    SetRights(user, folder, rights);
  }
  void SetRights(const std::string& user, const std::string& folder, const std::string& rights) {
    const std::string base = server_.Dir() + "/mail/" + user + (folder.empty() ? "" : "/.");
    std::ofstream(base + folder + "/dovecot-acl", std::ios::trunc) << "owner " << rights << "\n";
  }

  // The server's times (seconds) of a user's commands that hold text, in order.
  std::vector<double> CommandTimes(const std::string& user, const std::string& text) const {
    std::vector<double> times;
    for (const auto& file : fs::directory_iterator(server_.Dir() + "/rawlog/" + user)) {
      if (file.path().extension() != ".in") continue;
      std::ifstream in(file.path());
      std::string line;
      while (std::getline(in, line)) {
        if (line.find(text) != std::string::npos) times.push_back(std::stod(line));
      }
    }
    std::sort(times.begin(), times.end());
    return times;
  }
};

TEST_F(RefusedRemovalTest, RefusedMoveWaitsLongerEachTimeAndIsCarriedOutOnceAccepted) {
  mailserver::ServerSettings settings = server_.SettingsFor("bob");
  settings.removalRetryFirstMs = 1000;
  settings.removalRetryMostMs = 2000;
  ASSERT_NO_FATAL_FAILURE(MakeFolder("bob", settings.deletedFolder, "lr"));
  mailserver::MailServerSystem* system = nullptr;
  device::SimulatedDevice* bob = StartDevice(settings, 0, &system);
  ASSERT_NE(system, nullptr);
  Swaks(server_, "bob@localhost", "consumed", "b");
  ASSERT_TRUE(WaitForInbox(bob, 1));
  admin::MoveMessage(Inbox(bob)[0], admin::SpecialFolder(bob->Id(), admin::Special::kDeletedItems));

  const auto moves = [&] { return CommandTimes("bob", " UID MOVE "); };
  ASSERT_TRUE(bob->WaitUntil([&] { return moves().size() >= 4; }, kPatience))
      << moves().size() << " moves";
  const std::vector<double> refused = moves();
  // At once, then after 1 s, 2 s and (the most) 2 s; the clocks differ by a little.
  const double slack = 0.05;
  EXPECT_GE(refused[1] - refused[0], 1.0 - slack);
  EXPECT_GE(refused[2] - refused[1], 2.0 - slack);
  EXPECT_GE(refused[3] - refused[2], 2.0 - slack);
  // Kept meanwhile, and the message is still in the server's inbox.
  EXPECT_EQ(system->State().folders["INBOX"].removals.size(), 1u);
  EXPECT_EQ(server_.CountOnDisk("bob"), 1u);

  // Accepted again. A session keeps the rights it found, so the link's is ended.
  SetRights("bob", settings.deletedFolder, "lrwstipekxa");
  std::string output;
  ASSERT_EQ(RunCommand("doveadm -c " + server_.Dir() + "/dovecot.conf kick bob", &output), 0)
      << output;
  ASSERT_TRUE(bob->WaitUntil(
      [&] {
        return server_.CountOnDisk("bob") == 0 &&
               server_.CountOnDisk("bob", settings.deletedFolder) == 1;
      },
      kPatience));
  EXPECT_TRUE(
      bob->WaitUntil([&] { return system->State().folders["INBOX"].removals.empty(); }, kPatience));
  const std::vector<double> all = moves();
  EXPECT_GT(all.size(), refused.size());
  EXPECT_LE(all.size(), refused.size() + 2) << "moves tried again after the server took one";
}

TEST_F(RefusedRemovalTest, DeletionTheServerIgnoresIsKeptNotFetchedAgain) {
  mailserver::ServerSettings settings = server_.SettingsFor("bob");
  settings.removalRetryFirstMs = 1000;
  settings.removalRetryMostMs = 2000;
  // Without the rights to flag \Deleted and expunge, Dovecot answers OK to both and keeps
  // the message.
  SetRights("bob", "", "lrwsi");
  Swaks(server_, "bob@localhost", "consumed", "b");
  mailserver::MailServerSystem* system = nullptr;
  device::SimulatedDevice* bob = StartDevice(settings, 0, &system);
  ASSERT_NE(system, nullptr);
  ASSERT_TRUE(WaitForInbox(bob, 1));
  admin::DeleteObject(Inbox(bob)[0]);

  const auto expunges = [&] { return CommandTimes("bob", " UID EXPUNGE "); };
  ASSERT_TRUE(bob->WaitUntil([&] { return expunges().size() >= 3; }, kPatience))
      << expunges().size() << " expunges";
  const std::vector<double> ignored = expunges();
  EXPECT_GE(ignored[1] - ignored[0], 1.0 - 0.05);
  EXPECT_GE(ignored[2] - ignored[1], 2.0 - 0.05);
  EXPECT_TRUE(Inbox(bob).empty()) << "fetched again as new";
  EXPECT_EQ(system->State().folders["INBOX"].removals.size(), 1u);
  EXPECT_EQ(server_.CountOnDisk("bob"), 1u);

  SetRights("bob", "", "lrwstipekxa");
  std::string output;
  ASSERT_EQ(RunCommand("doveadm -c " + server_.Dir() + "/dovecot.conf kick bob", &output), 0)
      << output;
  EXPECT_TRUE(bob->WaitUntil(
      [&] {
        return server_.CountOnDisk("bob") == 0 && system->State().folders["INBOX"].removals.empty();
      },
      kPatience));
  EXPECT_TRUE(Inbox(bob).empty());
}

}  // namespace
}  // namespace mailserver_test
