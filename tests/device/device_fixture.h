// A SimulatedDevice on the virtual clock, made current, with a MAPI session on its store, and
// a helper that submits mail through the store the way an application does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ce/testing.h"
#include "platform/device/simulated_device.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/mapi.h"

namespace device_test {

namespace admin = mapi::admin;
using admin::ObjectId;

struct Outgoing {
  std::u16string to = u"echo@localhost";
  std::u16string subject = u"SM:1;CN=test;";
  std::u16string messageClass = u"IPM.Note.Custom.ServiceEmail";
  std::optional<std::u16string> body;
  std::vector<std::pair<std::u16string, std::string>> attachments;
  bool deleteAfterSend = true;
};

class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual device::DeviceOptions Options() const { return {}; }

  ObjectId Special(admin::Special which) const { return admin::SpecialFolder(id_, which); }
  ObjectId Inbox() const { return Special(admin::Special::kInbox); }
  ObjectId ServiceFolder() const;

  // Creates, fills and submits a message in the Outbox through the session.
  HRESULT Submit(const Outgoing& mail);
  // The store's tag of a named property in PS_MAPI (registered on first use).
  ULONG NamedTag(const char16_t* name, ULONG type);
  // Waits until the folder holds count messages; its contents then.
  std::vector<ObjectId> WaitForContents(ObjectId folder, std::size_t count, DWORD timeout = 30000);
  bool WaitFor(const std::function<bool()>& condition, DWORD timeout = 30000);
  // Marks a message for download as the library does.
  void RequestDownload(ObjectId message);

  ce::testing::VirtualClockScope clock_;
  std::unique_ptr<device::SimulatedDevice> device_;
  admin::DeviceId id_ = 0;
  IMAPISession* session_ = nullptr;
  IMsgStore* store_ = nullptr;
};

std::string Utf8(const std::u16string& text);
std::optional<std::string> StreamText(ObjectId object, ULONG tag);
LONG StatusOf(ObjectId object);

}  // namespace device_test
