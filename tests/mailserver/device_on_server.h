// The fixture of the tests of simulated devices on a real mail server: a server instance of
// its own per test, devices logged in to it, and the few things the tests do to them.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/device/simulated_device.h"
#include "platform/mailserver/mail_server_system.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "tests/mailserver/server_fixture.h"

namespace mailserver_test {

inline constexpr DWORD kPatience = 20000;  // real milliseconds for mail to cross the server

class DeviceOnServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mapi::admin::Reset();
    std::string error;
    if (!server_.Start(&error)) GTEST_SKIP() << error;
  }
  void TearDown() override {
    devices_.clear();
    mapi::admin::Reset();
  }

  // made, when given, is set to each mail system the device makes.
  device::DeviceOptions OptionsFor(const mailserver::ServerSettings& settings,
                                   mailserver::MailServerSystem** made = nullptr) {
    device::DeviceOptions options;
    options.ownAddress = settings.address;
    options.passInterval = 50;
    options.passDuration = 0;
    options.sendRetryFirst = 200;
    options.mailSystem = [settings, made] {
      auto system = std::make_unique<mailserver::MailServerSystem>(settings);
      if (made != nullptr) *made = system.get();
      return system;
    };
    return options;
  }
  // A started device logged in as user (attached to an existing store when attach is set).
  device::SimulatedDevice* StartDevice(const mailserver::ServerSettings& settings,
                                       mapi::admin::DeviceId attach = 0,
                                       mailserver::MailServerSystem** made = nullptr) {
    devices_.push_back(std::make_unique<device::SimulatedDevice>(OptionsFor(settings, made)));
    const HRESULT started = devices_.back()->Start(attach);
    EXPECT_EQ(started, S_OK) << devices_.back()->LastError();
    return devices_.back().get();
  }

  // A message in the device's Outbox, handed to its transport as the store's submit does.
  static mapi::admin::ObjectId Submit(device::SimulatedDevice* from, const std::u16string& to,
                                      const std::u16string& subject, const std::u16string& body,
                                      const std::string& attachment = {}) {
    mapi::admin::MessageSpec spec;
    spec.props = {mapi::admin::Prop::Unicode(PR_SUBJECT_W, subject),
                  mapi::admin::Prop::Unicode(PR_MESSAGE_CLASS_W, u"IPM.Note"),
                  mapi::admin::Prop::Long(PR_MESSAGE_FLAGS, MSGFLAG_UNSENT | MSGFLAG_FROMME),
                  mapi::admin::Prop::Unicode(PR_BODY_W, body)};
    spec.recipients = {{mapi::admin::Prop::Long(PR_RECIPIENT_TYPE, MAPI_TO),
                        mapi::admin::Prop::Unicode(PR_ADDRTYPE_W, u"SMTP"),
                        mapi::admin::Prop::Unicode(PR_EMAIL_ADDRESS_W, to)}};
    if (!attachment.empty()) {
      mapi::admin::AttachmentSpec a;
      a.fileName = u"message.dat";
      a.data = std::vector<BYTE>(attachment.begin(), attachment.end());
      spec.attachments.push_back(a);
    }
    const mapi::admin::ObjectId message = mapi::admin::AddMessage(
        mapi::admin::SpecialFolder(from->Id(), mapi::admin::Special::kOutbox), spec);
    from->OnSubmitted(message);
    return message;
  }

  static std::vector<mapi::admin::ObjectId> Inbox(device::SimulatedDevice* device) {
    return mapi::admin::Contents(
        mapi::admin::SpecialFolder(device->Id(), mapi::admin::Special::kInbox));
  }
  static bool WaitForInbox(device::SimulatedDevice* device, std::size_t count,
                           DWORD timeout = kPatience) {
    return device->WaitUntil([&] { return Inbox(device).size() >= count; }, timeout);
  }
  static std::u16string Subject(mapi::admin::ObjectId message) {
    return mapi::admin::GetUnicode(message, PR_SUBJECT_W).value_or(u"");
  }
  static std::string Swaks(const MailServer& server, const std::string& to,
                           const std::string& subject, const std::string& body,
                           const std::string& extra = {}) {
    std::string output;
    const int status = RunCommand(
        "swaks -s 127.0.0.1:" + std::to_string(server.SmtpPort()) + " -f carol@localhost -t " + to +
            " --header 'Subject: " + subject + "' --body '" + body + "' " + extra,
        &output);
    EXPECT_EQ(status, 0) << output;
    return output;
  }

  // As the library does when its engine starts: bit 0 of the store's "Service E-Mail"
  // FolderSyncFlags set (or cleared), then the device's synchronisation window told.
  static void SetServiceFolderSync(device::SimulatedDevice* device, bool on);
  static mapi::admin::ObjectId ServiceFolderOf(device::SimulatedDevice* device);
  static std::vector<mapi::admin::ObjectId> InServiceFolder(device::SimulatedDevice* device) {
    return mapi::admin::Contents(ServiceFolderOf(device));
  }
  // Subjects of messages, each with how often it is there.
  static std::map<std::u16string, int> Subjects(
      const std::vector<mapi::admin::ObjectId>& messages) {
    std::map<std::u16string, int> seen;
    for (mapi::admin::ObjectId message : messages) ++seen[Subject(message)];
    return seen;
  }

  MailServer server_;
  std::vector<std::unique_ptr<device::SimulatedDevice>> devices_;
};

}  // namespace mailserver_test
