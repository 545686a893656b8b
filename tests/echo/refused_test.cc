// A message the server refuses for good, for an unknown recipient or for being larger than the
// SIZE the server advertises: the sending device's transport does not try it again (it would be
// refused again) but reports it back to the sender with a non-delivery report in the device's
// own Inbox, and the message leaves the Outbox; nothing reaches any mailbox, nothing goes
// round, and the message after it still goes out. Across two domains the refusal comes later,
// from the other domain's server: the sender's server returns one report to the sender, and
// that report is never answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/device/simulated_device.h"
#include "platform/mailserver/mail_server_system.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "tests/echo/processes.h"

namespace echo_test {
namespace {

namespace admin = mapi::admin;
using admin::ObjectId;

mailserver::ServerSettings SettingsFor(const Server& server, const std::string& user,
                                       const std::string& domain = "localhost") {
  mailserver::ServerSettings settings;
  settings.imapPort = server.Base();
  settings.submissionPort = static_cast<std::uint16_t>(server.Base() + 2);
  settings.user = user;
  settings.address = user + "@" + domain;
  settings.passwordFile = server.Dir() + "/pass/" + user;
  settings.caFile = server.Dir() + "/cert.pem";
  settings.idleSeconds = 2;
  settings.networkTimeoutSeconds = 5;
  return settings;
}

std::unique_ptr<device::SimulatedDevice> StartDevice(const mailserver::ServerSettings& settings) {
  device::DeviceOptions options;
  options.ownAddress = settings.address;
  options.passInterval = 50;
  options.passDuration = 0;
  options.sendRetryFirst = 200;
  options.mailSystem = [settings] {
    return std::make_unique<mailserver::MailServerSystem>(settings);
  };
  auto device = std::make_unique<device::SimulatedDevice>(options);
  const HRESULT started = device->Start();
  EXPECT_EQ(started, S_OK) << device->LastError();
  return device;
}

ObjectId Submit(device::SimulatedDevice* from, const std::u16string& to,
                const std::u16string& subject, const std::string& attachment = {}) {
  admin::MessageSpec spec;
  spec.props = {
      admin::Prop::Unicode(PR_SUBJECT_W, subject),
      admin::Prop::Unicode(PR_MESSAGE_CLASS_W, u"IPM.Note"),
      admin::Prop::Long(PR_MESSAGE_FLAGS, MSGFLAG_UNSENT | MSGFLAG_FROMME),
      admin::Prop::Unicode(
          PR_BODY_W, u"#043f945bde8c4c49a0cbe15d35abf0a4#x#160d219e19fc456d87b41d34e93ddd35#")};
  spec.recipients = {{admin::Prop::Long(PR_RECIPIENT_TYPE, MAPI_TO),
                      admin::Prop::Unicode(PR_ADDRTYPE_W, u"SMTP"),
                      admin::Prop::Unicode(PR_EMAIL_ADDRESS_W, to)}};
  if (!attachment.empty()) {
    admin::AttachmentSpec a;
    a.fileName = u"message.dat";
    a.data = std::vector<BYTE>(attachment.begin(), attachment.end());
    spec.attachments.push_back(a);
  }
  const ObjectId message =
      admin::AddMessage(admin::SpecialFolder(from->Id(), admin::Special::kOutbox), spec);
  from->OnSubmitted(message);
  return message;
}

bool In(device::SimulatedDevice* device, ObjectId message, admin::Special folder) {
  return admin::ParentOf(message) == admin::SpecialFolder(device->Id(), folder);
}

class RefusedTest : public ::testing::Test {
 protected:
  void SetUp() override { admin::Reset(); }
  void TearDown() override { admin::Reset(); }
};

// The subjects of the messages in the device's Inbox.
std::vector<std::u16string> InboxSubjects(device::SimulatedDevice* device) {
  std::vector<std::u16string> subjects;
  for (ObjectId m : admin::Contents(admin::SpecialFolder(device->Id(), admin::Special::kInbox))) {
    subjects.push_back(admin::GetUnicode(m, PR_SUBJECT_W).value_or(u""));
  }
  std::sort(subjects.begin(), subjects.end());
  return subjects;
}

TEST_F(RefusedTest, UnknownRecipientAndTooLargeComeBackAsReportsAndNothingLoops) {
  Server server;
  std::string error;
  if (!server.Start(&error, {{"MAIL_MAX_SIZE", "100000"}})) GTEST_SKIP() << error;
  std::unique_ptr<device::SimulatedDevice> sender = StartDevice(SettingsFor(server, "device"));
  const ObjectId unknown = Submit(sender.get(), u"nobody@localhost", u"SM:1;CN=k;");
  const ObjectId large =
      Submit(sender.get(), u"echo@localhost", u"SM:2;CN=k;", std::string(200000, 'x'));
  const ObjectId fine = Submit(sender.get(), u"echo@localhost", u"SM:3;CN=k;");
  ASSERT_TRUE(
      sender->WaitUntil([&] { return In(sender.get(), fine, admin::Special::kSentItems); }, 20000));
  ASSERT_TRUE(sender->WaitUntil([&] { return server.InboxCount("echo") == 1; }, 20000));
  ASSERT_TRUE(sender->WaitUntil([&] { return InboxSubjects(sender.get()).size() == 2; }, 20000));
  // Long enough for several of the retries a refusal no longer brings (200 ms, doubling).
  sender->WaitUntil([] { return false; }, 3000);
  EXPECT_FALSE(In(sender.get(), unknown, admin::Special::kOutbox));
  EXPECT_FALSE(In(sender.get(), large, admin::Special::kOutbox));
  EXPECT_EQ(
      InboxSubjects(sender.get()),
      (std::vector<std::u16string>{u"Undeliverable: SM:1;CN=k;", u"Undeliverable: SM:2;CN=k;"}));
  EXPECT_EQ(sender->Stats().nonDeliveryReports, 2u);
  EXPECT_EQ(server.InboxCount("echo"), 1u);
  EXPECT_EQ(server.InboxCount("device"), 0u);  // the reports come from the device's transport
  EXPECT_EQ(server.LogLines("saved mail to"), 1u);
  sender->Stop();
}

TEST_F(RefusedTest, UnknownRecipientInTheOtherDomainComesBackAsOneReport) {
  const std::uint16_t a = FreeBase(5), b = FreeBase(2003);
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
  std::unique_ptr<device::SimulatedDevice> sender =
      StartDevice(SettingsFor(serverA, "device", "a.test"));
  const ObjectId sent = Submit(sender.get(), u"nobody@b.test", u"SM:1;CN=k;");
  // a.test's server takes it (it relays for b.test), b.test's refuses it, a.test reports.
  ASSERT_TRUE(
      sender->WaitUntil([&] { return In(sender.get(), sent, admin::Special::kSentItems); }, 20000));
  ASSERT_TRUE(sender->WaitUntil(
      [&] {
        return admin::Contents(admin::SpecialFolder(sender->Id(), admin::Special::kInbox)).size() ==
               1;
      },
      30000))
      << sender->Locate(u"");
  sender->WaitUntil([] { return false; }, 2000);
  EXPECT_EQ(serverA.LogLines("saved mail to"), 1u);  // the one report, nothing after it
  EXPECT_EQ(serverB.LogLines("saved mail to"), 0u);
  sender->Stop();
}

}  // namespace
}  // namespace echo_test
