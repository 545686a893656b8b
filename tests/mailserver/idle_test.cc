// The device's IDLE on a real server, through a proxy that changes only when bytes arrive:
// an EXISTS handed over in the same TLS record as "+ idling" is acted on at once (libetpan has
// read it already, and a wait on the socket would sleep through it), and a connection cut
// while the device idles is made again with nothing lost or repeated.
#include <gtest/gtest.h>

#include "tests/mailserver/device_on_server.h"
#include "tests/mailserver/imap_proxy.h"

namespace mailserver_test {
namespace {

class IdleTest : public DeviceOnServerTest {
 protected:
  void SetUp() override {
    DeviceOnServerTest::SetUp();
    if (IsSkipped()) return;
    proxy_ = std::make_unique<ImapProxy>(server_.ImapPort(), server_.Dir() + "/cert.pem",
                                         server_.Dir() + "/key.pem");
    std::string error;
    ASSERT_TRUE(proxy_->Start(&error)) << error;
  }
  // Logged in through the proxy. An IDLE lasts a minute here, so mail that waits for the
  // IDLE's end is plainly late.
  mailserver::ServerSettings Settings() const {
    mailserver::ServerSettings settings = server_.SettingsFor("bob");
    settings.imapPort = proxy_->Port();
    settings.idleSeconds = 60;
    return settings;
  }
  bool WaitForIdling(device::SimulatedDevice* device) {
    return device->WaitUntil([&] { return proxy_->Idling() == 1; }, kPatience);
  }

  std::unique_ptr<ImapProxy> proxy_;
};

TEST_F(IdleTest, ExistsInTheSameRecordAsIdlingIsNotSleptThrough) {
  device::SimulatedDevice* bob = StartDevice(Settings());
  ASSERT_TRUE(WaitForIdling(bob));
  proxy_->CoalesceNextIdling();
  // The first message ends this IDLE; the next IDLE's "+ idling" is held until the server
  // announces the second, and both reach the device together.
  Swaks(server_, "bob@localhost", "first", "b");
  ASSERT_TRUE(WaitForInbox(bob, 1));
  ASSERT_TRUE(bob->WaitUntil([&] { return !proxy_->CoalescePending(); }, kPatience));
  Swaks(server_, "bob@localhost", "second", "b");
  const DWORD start = GetTickCount();
  ASSERT_TRUE(WaitForInbox(bob, 2)) << "slept through the EXISTS";
  EXPECT_LT(GetTickCount() - start, 10000u);
  EXPECT_EQ(proxy_->Coalesced(), 1u);
  EXPECT_EQ(proxy_->Accepted(), 1u);  // the same connection throughout
  EXPECT_EQ(Subjects(Inbox(bob)), (std::map<std::u16string, int>{{u"first", 1}, {u"second", 1}}));
}

TEST_F(IdleTest, ConnectionCutWhileIdlingIsMadeAgainAndNothingIsLost) {
  device::SimulatedDevice* bob = StartDevice(Settings());
  Swaks(server_, "bob@localhost", "before", "b");
  ASSERT_TRUE(WaitForInbox(bob, 1));
  ASSERT_TRUE(WaitForIdling(bob));
  // Mail that came just before the cut (its announcement is still half a second off) and mail
  // that comes while the connection is down.
  Swaks(server_, "bob@localhost", "at the cut", "b");
  proxy_->CutAll();
  Swaks(server_, "bob@localhost", "after the cut", "b");
  ASSERT_TRUE(WaitForInbox(bob, 3)) << Inbox(bob).size();
  ASSERT_TRUE(WaitForIdling(bob));
  EXPECT_GE(proxy_->Accepted(), 2u);
  Swaks(server_, "bob@localhost", "idling again", "b");
  ASSERT_TRUE(WaitForInbox(bob, 4));
  ASSERT_TRUE(bob->WaitUntil([&] { return bob->Idle(); }, kPatience));
  EXPECT_EQ(Subjects(Inbox(bob)),
            (std::map<std::u16string, int>{
                {u"before", 1}, {u"at the cut", 1}, {u"after the cut", 1}, {u"idling again", 1}}));
  EXPECT_EQ(server_.CountOnDisk("bob"), 4u);
}

}  // namespace
}  // namespace mailserver_test
