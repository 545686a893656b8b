// The real-server backend on its own, with a host that stands in for the device: when the
// state file names a message (before the device is handed it, so that a process that ends
// at any point leaves a file from which the next one repeats nothing), and what a clean
// close leaves of a message handed over and never stored (it is fetched again).
#include "platform/mailserver/mail_server_system.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/ce/kernel.h"
#include "platform/device/device_lock.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "tests/mailserver/server_fixture.h"

namespace mailserver_test {
namespace {

namespace admin = mapi::admin;

constexpr DWORD kPatience = 20000;

bool WaitFor(const std::function<bool()>& condition) {
  const DWORD start = GetTickCount();
  while (!condition()) {
    if (GetTickCount() - start > kPatience) return false;
    Sleep(20);
  }
  return true;
}

std::string MailText(const std::string& id) {
  return "From: carol@localhost\r\nTo: bob@localhost\r\nSubject: " + id + "\r\nMessage-ID: <" + id +
         "@x>\r\n\r\nb\r\n";
}

// Stands in for the device: takes what the backend hands over, and calls back what the test
// says. onDeliver runs on the backend's thread.
struct Host {
  device::DeviceLock lock;
  std::vector<std::string> refs;  // as handed over, in order
  device::DeviceCounters counters;
  std::function<void(const std::string& ref)> onDeliver;

  device::MailSystemHost For(admin::DeviceId store) {
    device::MailSystemHost host;
    host.device = store;
    host.ownAddress = "bob@localhost";
    host.counters = &counters;
    host.deliver = [this](device::InboundMail mail) {
      if (onDeliver) onDeliver(mail.serverRef);
      device::DeviceLockHold hold(lock);
      refs.push_back(mail.serverRef);
    };
    host.removedOnServer = [](const std::string&) {};
    return host;
  }
  std::vector<std::string> Refs() {
    device::DeviceLockHold hold(lock);
    return refs;
  }
};

class MailServerSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin::Reset();
    std::string error;
    if (!server_.Start(&error)) GTEST_SKIP() << error;
    settings_ = server_.SettingsFor("bob");
    statePath_ = settings_.stateDir + "/bob.imapstate";
  }
  void TearDown() override { admin::Reset(); }

  void Put(const std::string& id) { ASSERT_TRUE(server_.PutOnDisk("bob", "", id, MailText(id))); }
  // The Message-IDs the inbox's state in the file names.
  std::set<std::string> NamedInFile(const std::string& path) const {
    mailserver::SyncState state;
    std::string error;
    EXPECT_TRUE(mailserver::LoadSyncState(path, &state, &error)) << error;
    std::set<std::string> ids;
    for (const auto& [uid, message] : state.folders[mailserver::kInboxFolder].messages) {
      ids.insert(message.messageId);
    }
    return ids;
  }

  MailServer server_;
  mailserver::ServerSettings settings_;
  std::string statePath_;
};

TEST_F(MailServerSystemTest, FileNamesEachMessageBeforeTheDeviceHasItSoNoNextProcessRepeatsIt) {
  for (const char* id : {"a", "b", "c"}) Put(id);
  const admin::DeviceId store = admin::CreateDevice({});
  Host host;
  std::vector<std::set<std::string>> namedAtHandOver;
  const std::string crashed = server_.Dir() + "/crashed";
  std::filesystem::create_directory(crashed);
  host.onDeliver = [&](const std::string&) {
    namedAtHandOver.push_back(NamedInFile(statePath_));
    // What a process that ends right here leaves behind.
    std::filesystem::copy_file(statePath_, crashed + "/bob.imapstate",
                               std::filesystem::copy_options::overwrite_existing);
  };
  {
    mailserver::MailServerSystem system(settings_);
    std::string error;
    ASSERT_EQ(system.Open(host.For(store), &error), S_OK) << error;
    ASSERT_TRUE(WaitFor([&] { return host.Refs().size() == 3; }));
    system.Close();
  }
  for (const std::set<std::string>& named : namedAtHandOver) {
    EXPECT_EQ(named, (std::set<std::string>{"<a@x>", "<b@x>", "<c@x>"}));
  }

  // The next process (another store) on that file: only what came since.
  Put("d");
  Host next;
  mailserver::ServerSettings settings = settings_;
  settings.stateDir = crashed;
  mailserver::MailServerSystem system(settings);
  std::string error;
  ASSERT_EQ(system.Open(next.For(admin::CreateDevice({})), &error), S_OK) << error;
  ASSERT_TRUE(WaitFor([&] { return !next.Refs().empty(); }));
  system.Close();
  EXPECT_EQ(next.Refs().size(), 1u);
  // "d" was handed over and never stored: the clean close forgets it again.
  EXPECT_EQ(NamedInFile(crashed + "/bob.imapstate"),
            (std::set<std::string>{"<a@x>", "<b@x>", "<c@x>"}));
}

TEST_F(MailServerSystemTest, MessageHandedOverAndNeverStoredIsFetchedAgainAfterAClose) {
  Put("a");
  Put("b");
  const admin::DeviceId store = admin::CreateDevice({});
  admin::MessageSpec spec;
  spec.props = {admin::Prop::Unicode(PR_SUBJECT_W, u"b")};
  const admin::ObjectId stored =
      admin::AddMessage(admin::SpecialFolder(store, admin::Special::kInbox), spec);
  std::vector<std::string> first;
  {
    // The device stops with "a" still queued: only "b" (the higher UID) is stored.
    Host host;
    mailserver::MailServerSystem system(settings_);
    std::string error;
    ASSERT_EQ(system.Open(host.For(store), &error), S_OK) << error;
    ASSERT_TRUE(WaitFor([&] { return host.Refs().size() == 2; }));
    first = host.Refs();
    system.Stored(first[1], stored);
    system.Close();
  }
  EXPECT_EQ(NamedInFile(statePath_), (std::set<std::string>{"<b@x>"}));
  Host host;
  mailserver::MailServerSystem system(settings_);
  std::string error;
  ASSERT_EQ(system.Open(host.For(store), &error), S_OK) << error;
  ASSERT_TRUE(WaitFor([&] { return !host.Refs().empty(); }));
  ASSERT_TRUE(WaitFor([&] { return NamedInFile(statePath_).size() == 2; }));
  system.Close();
  EXPECT_EQ(host.Refs(), std::vector<std::string>{first[0]});
}

}  // namespace
}  // namespace mailserver_test
