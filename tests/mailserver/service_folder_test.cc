// The server's "Service E-Mail" folder kept in line with the store's folder of that name
// while the store folder's synchronisation flag is set: its mail comes into that folder (and
// not while the flag is clear), the store's removals reach the server folder, and a restart
// neither loses nor repeats. Mail is put into the server folder as local delivery would, as a
// file in its maildir, and read back from there.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/device/text_encoding.h"
#include "platform/mapi/msg_status.h"
#include "tests/mailserver/device_on_server.h"

namespace mailserver_test {
namespace {

namespace admin = mapi::admin;
using admin::ObjectId;

constexpr char kFolder[] = "Service E-Mail";

std::string MailText(const std::string& subject, const std::string& id) {
  return "From: carol@localhost\r\nTo: bob@localhost\r\nSubject: " + subject + "\r\nMessage-ID: <" +
         id + "@x>\r\nDate: Fri, 25 Dec 2026 00:00:00 +0000\r\n\r\nbody of " + subject + "\r\n";
}

class ServiceFolderTest : public DeviceOnServerTest {
 protected:
  void Put(const std::string& subject, const std::string& id) {
    ASSERT_TRUE(server_.PutOnDisk("bob", kFolder, id, MailText(subject, id)));
  }
  bool WaitForServiceFolder(device::SimulatedDevice* device, std::size_t count) {
    return device->WaitUntil([&] { return InServiceFolder(device).size() >= count; }, kPatience);
  }
};

TEST_F(ServiceFolderTest, ItsMailComesWhileTheFlagIsSetAndNotWhileItIsClear) {
  Put("SM:1;CN=k;", "early-transport");
  Put("early plain", "early-plain");
  mailserver::MailServerSystem* system = nullptr;
  device::SimulatedDevice* bob = StartDevice(server_.SettingsFor("bob"), 0, &system);
  ASSERT_NE(system, nullptr);
  // Clear: the inbox is kept as ever, the server folder not at all.
  Swaks(server_, "bob@localhost", "SM:2;CN=k;", "b");
  ASSERT_TRUE(WaitForInbox(bob, 1));
  ASSERT_TRUE(bob->WaitUntil([&] { return bob->Idle(); }, kPatience));
  EXPECT_EQ(Subjects(Inbox(bob)), (std::map<std::u16string, int>{{u"SM:2;CN=k;", 1}}));
  EXPECT_TRUE(InServiceFolder(bob).empty());
  EXPECT_EQ(system->State().folders.count(kFolder), 0u);

  // Set: what the server folder holds comes now, into the store's folder, whatever the
  // subject; transport mail from the inbox goes there too.
  SetServiceFolderSync(bob, true);
  ASSERT_TRUE(WaitForServiceFolder(bob, 2)) << InServiceFolder(bob).size();
  Put("later plain", "later-plain");
  Swaks(server_, "bob@localhost", "SM:3;CN=k;", "b");
  Swaks(server_, "bob@localhost", "inbox plain", "b");
  ASSERT_TRUE(WaitForServiceFolder(bob, 4)) << InServiceFolder(bob).size();
  ASSERT_TRUE(WaitForInbox(bob, 2));
  ASSERT_TRUE(bob->WaitUntil([&] { return bob->Idle(); }, kPatience));
  EXPECT_EQ(Subjects(InServiceFolder(bob)),
            (std::map<std::u16string, int>{
                {u"SM:1;CN=k;", 1}, {u"early plain", 1}, {u"later plain", 1}, {u"SM:3;CN=k;", 1}}));
  EXPECT_EQ(Subjects(Inbox(bob)),
            (std::map<std::u16string, int>{{u"SM:2;CN=k;", 1}, {u"inbox plain", 1}}));
  // Nothing left the server for being fetched.
  EXPECT_EQ(server_.CountOnDisk("bob", kFolder), 3u);

  // Clear again: new mail in the server folder waits there until the flag is set.
  SetServiceFolderSync(bob, false);
  ASSERT_TRUE(bob->WaitUntil([&] { return bob->Idle(); }, kPatience));
  Put("while clear", "while-clear");
  Swaks(server_, "bob@localhost", "marker", "b");
  ASSERT_TRUE(WaitForInbox(bob, 3));
  EXPECT_EQ(InServiceFolder(bob).size(), 4u);
  SetServiceFolderSync(bob, true);
  ASSERT_TRUE(WaitForServiceFolder(bob, 5));
  EXPECT_EQ(Subjects(InServiceFolder(bob))[u"while clear"], 1);
}

TEST_F(ServiceFolderTest, MissingServerFolderIsMadeAndRemovalsReachIt) {
  device::SimulatedDevice* bob = StartDevice(server_.SettingsFor("bob"));
  ASSERT_FALSE(server_.FolderOnDisk("bob", kFolder));
  SetServiceFolderSync(bob, true);
  ASSERT_TRUE(bob->WaitUntil([&] { return server_.FolderOnDisk("bob", kFolder); }, kPatience));
  for (const char* subject : {"one", "two", "three", "four"}) Put(subject, subject);
  Swaks(server_, "bob@localhost", "in the inbox", "b");
  ASSERT_TRUE(WaitForServiceFolder(bob, 4));
  ASSERT_TRUE(WaitForInbox(bob, 1));
  std::map<std::u16string, ObjectId> bySubject;
  for (ObjectId message : InServiceFolder(bob)) bySubject[Subject(message)] = message;
  admin::DeleteObject(bySubject[u"one"]);
  admin::MoveMessage(bySubject[u"two"],
                     admin::SpecialFolder(bob->Id(), admin::Special::kDeletedItems));
  ASSERT_TRUE(bob->WaitUntil(
      [&] {
        return server_.CountOnDisk("bob", kFolder) == 2 &&
               server_.CountOnDisk("bob", "Deleted Items") == 1;
      },
      kPatience))
      << server_.CountOnDisk("bob", kFolder) << " in the folder";
  EXPECT_NE(server_.ReadOnDisk("bob", "Deleted Items")[0].find("Subject: two"), std::string::npos);
  for (const std::string& text : server_.ReadOnDisk("bob", kFolder)) {
    EXPECT_EQ(text.find("Subject: one"), std::string::npos);
    EXPECT_EQ(text.find("Subject: two"), std::string::npos);
  }
  EXPECT_EQ(server_.CountOnDisk("bob"), 1u);  // the inbox untouched

  // Removed from the server folder by someone else: it leaves the store's folder.
  const std::string folder = server_.Dir() + "/mail/bob/." + kFolder;
  std::vector<std::filesystem::path> three;
  for (const char* sub : {"/cur", "/new"}) {
    for (const auto& entry : std::filesystem::directory_iterator(folder + sub)) {
      std::ifstream in(entry.path());
      std::ostringstream text;
      text << in.rdbuf();
      if (text.str().find("Subject: three") != std::string::npos) three.push_back(entry.path());
    }
  }
  ASSERT_EQ(three.size(), 1u);
  std::filesystem::remove(three[0]);
  EXPECT_TRUE(bob->WaitUntil([&] { return InServiceFolder(bob).size() == 1; }, kPatience));
  EXPECT_EQ(Subjects(InServiceFolder(bob)), (std::map<std::u16string, int>{{u"four", 1}}));
  EXPECT_EQ(Inbox(bob).size(), 1u);
}

TEST_F(ServiceFolderTest, LargeMessageComesPartlyAndCompletesFromThatFolder) {
  mailserver::ServerSettings settings = server_.SettingsFor("bob");
  settings.partialThreshold = 4096;
  settings.partialBytes = 1024;
  device::SimulatedDevice* bob = StartDevice(settings);
  Swaks(server_, "bob@localhost", "big in the inbox", std::string(20000, 'i'));
  ASSERT_TRUE(WaitForInbox(bob, 1));
  SetServiceFolderSync(bob, true);
  ASSERT_TRUE(server_.PutOnDisk("bob", kFolder, "big",
                                MailText("big one", "big") + std::string(20000, 'x') + " end\r\n"));
  ASSERT_TRUE(WaitForServiceFolder(bob, 1));
  // Both partial, so the rest of each comes from its own folder on one fetching connection.
  for (ObjectId got : {InServiceFolder(bob)[0], Inbox(bob)[0]}) {
    EXPECT_EQ(static_cast<ULONG>(admin::GetLong(got, PR_MSG_STATUS).value_or(0)) &
                  kMsgStatusIncompleteMask,
              kMsgStatusHeadersOnly);
    const LONG status = admin::GetLong(got, PR_MSG_STATUS).value_or(0);
    admin::SetProps(got, {admin::Prop::Long(PR_MSG_STATUS, status | 0x00001000)});
  }
  ASSERT_TRUE(bob->WaitUntil([&] { return bob->Stats().downloadsCompleted == 2; }, kPatience));
  const std::vector<BYTE> bytes =
      admin::GetStreamBytes(InServiceFolder(bob)[0], PR_BODY_A).value_or(std::vector<BYTE>{});
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).find("x end"), std::string::npos);
  const std::vector<BYTE> inbox =
      admin::GetStreamBytes(Inbox(bob)[0], PR_BODY_A).value_or(std::vector<BYTE>{});
  EXPECT_NE(std::string(inbox.begin(), inbox.end()).find("iiii"), std::string::npos);
}

TEST_F(ServiceFolderTest, RestartedDeviceNeitherLosesNorRepeatsItsMail) {
  const mailserver::ServerSettings settings = server_.SettingsFor("bob");
  device::SimulatedDevice* bob = StartDevice(settings);
  SetServiceFolderSync(bob, true);
  for (int i = 0; i < 3; ++i) Put("before " + std::to_string(i), "before" + std::to_string(i));
  ASSERT_TRUE(WaitForServiceFolder(bob, 3));
  const admin::DeviceId store = bob->Id();
  bob->Stop();
  for (int i = 0; i < 3; ++i) Put("while down " + std::to_string(i), "down" + std::to_string(i));
  device::SimulatedDevice* again = StartDevice(settings, store);
  ASSERT_TRUE(WaitForServiceFolder(again, 6));
  Put("after", "after");
  ASSERT_TRUE(WaitForServiceFolder(again, 7));
  ASSERT_TRUE(again->WaitUntil([&] { return again->Idle(); }, kPatience));
  const std::map<std::u16string, int> seen = Subjects(InServiceFolder(again));
  EXPECT_EQ(seen.size(), 7u);
  for (const auto& [subject, count] : seen) EXPECT_EQ(count, 1) << device::Utf16ToUtf8(subject);
  EXPECT_TRUE(Inbox(again).empty());
  // A message from before the restart is still tracked: its removal reaches the server.
  for (ObjectId message : InServiceFolder(again)) {
    if (Subject(message) == u"before 0") admin::DeleteObject(message);
  }
  EXPECT_TRUE(
      again->WaitUntil([&] { return server_.CountOnDisk("bob", kFolder) == 6; }, kPatience));
}

TEST_F(ServiceFolderTest, RemovalsMadeWhileTheFlagIsClearSurviveAStop) {
  const mailserver::ServerSettings settings = server_.SettingsFor("bob");
  mailserver::MailServerSystem* system = nullptr;
  device::SimulatedDevice* bob = StartDevice(settings, 0, &system);
  ASSERT_NE(system, nullptr);
  SetServiceFolderSync(bob, true);
  for (const char* subject : {"kept", "deleted", "moved"}) Put(subject, subject);
  ASSERT_TRUE(WaitForServiceFolder(bob, 3));
  // Clear: the link is closed, so both removals can only wait, and the device stops with
  // them still waiting.
  SetServiceFolderSync(bob, false);
  ASSERT_TRUE(bob->WaitUntil([&] { return bob->Idle(); }, kPatience));
  std::map<std::u16string, ObjectId> bySubject;
  for (ObjectId message : InServiceFolder(bob)) bySubject[Subject(message)] = message;
  admin::DeleteObject(bySubject[u"deleted"]);
  admin::MoveMessage(bySubject[u"moved"],
                     admin::SpecialFolder(bob->Id(), admin::Special::kDeletedItems));
  ASSERT_TRUE(bob->WaitUntil([&] { return system->State().folders[kFolder].removals.size() == 2; },
                             kPatience));
  const admin::DeviceId store = bob->Id();
  bob->Stop();
  EXPECT_EQ(server_.CountOnDisk("bob", kFolder), 3u);

  // Started again on the same state: set, the waiting removals reach the server.
  device::SimulatedDevice* again = StartDevice(settings, store);
  SetServiceFolderSync(again, true);
  ASSERT_TRUE(again->WaitUntil(
      [&] {
        return server_.CountOnDisk("bob", kFolder) == 1 &&
               server_.CountOnDisk("bob", "Deleted Items") == 1;
      },
      kPatience))
      << server_.CountOnDisk("bob", kFolder) << " in the folder";
  EXPECT_NE(server_.ReadOnDisk("bob", kFolder)[0].find("Subject: kept"), std::string::npos);
  EXPECT_NE(server_.ReadOnDisk("bob", "Deleted Items")[0].find("Subject: moved"),
            std::string::npos);
  ASSERT_TRUE(again->WaitUntil([&] { return again->Idle(); }, kPatience));
  EXPECT_EQ(Subjects(InServiceFolder(again)), (std::map<std::u16string, int>{{u"kept", 1}}));
}

}  // namespace
}  // namespace mailserver_test
