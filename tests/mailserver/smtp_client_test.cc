// The SMTP submission client against a real server: a long run of messages on one client.
#include "platform/mailserver/smtp_client.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/mailserver/server_settings.h"
#include "server_fixture.h"

namespace mailserver_test {
namespace {

std::string Message(const std::string& address, int index) {
  return "From: <" + address + ">\r\nTo: <" + address + ">\r\nSubject: run " +
         std::to_string(index) + "\r\nMessage-ID: <run." + std::to_string(index) +
         "@localhost>\r\n\r\nbody\r\n";
}

// The relay ends a session after 100 messages; the client renews its session before that, so
// not one message of a long run is turned away to be tried again later.
TEST(SmtpClientOnServerTest, LongRunIsAcceptedWhole) {
  MailServer server;
  std::string error;
  if (!server.Start(&error)) GTEST_SKIP() << error;
  const mailserver::ServerSettings settings = server.SettingsFor("alice");
  const std::optional<std::string> password = mailserver::ReadPassword(settings, &error);
  ASSERT_TRUE(password) << error;
  mailserver::SmtpClient client(settings, *password);
  for (int i = 0; i < 210; ++i) {
    ASSERT_EQ(
        client.Send(settings.address, {"bob@localhost"}, Message(settings.address, i), &error),
        mailserver::SmtpOutcome::kAccepted)
        << "message " << i << ": " << error;
  }
}

}  // namespace
}  // namespace mailserver_test
