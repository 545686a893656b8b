// E2eFixture: a device and the virtual clock (the shared world builder, tests/support/world),
// an open transport and one listener registered
// through the exports of libtarnmail.so, whose filter claims the key "k" and whose delivery
// callback copies what it is handed and answers as the test says.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "tarnmail.h"
#include "tests/support/world/store_world.h"

namespace e2e {

namespace admin = mapi::admin;
using ObjectId = admin::ObjectId;

inline constexpr char kStart[] = "#043f945bde8c4c49a0cbe15d35abf0a4#";
inline constexpr char kEnd[] = "#160d219e19fc456d87b41d34e93ddd35#";

struct Delivered {
  bool hasSender = false;
  std::u16string sender, subject, messageClass;
  std::vector<BYTE> payload;  // copied with GetMessageData
  std::vector<BYTE> entryId;
  uint32_t kind = 0;
  uint8_t deleted = 0;
};

inline std::u16string U16(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}
inline std::vector<BYTE> Bytes(const std::string& text) {
  return std::vector<BYTE>(text.begin(), text.end());
}

class E2eFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static void Run(DWORD ms) { Sleep(ms); }
  ObjectId Inbox() const { return admin::SpecialFolder(device_, admin::Special::kInbox); }
  ObjectId DeletedItems() const {
    return admin::SpecialFolder(device_, admin::Special::kDeletedItems);
  }
  // The tag the store gave "Wavepost:PermanentDelete".
  ULONG PermanentDeleteTag() const;

  static void SetReply(int32_t reply);
  // Runs inside each DeliveryCallback after the copy (on the library's dispatch thread).
  static void SetDuring(std::function<void(const Delivered&)> during);
  static std::vector<Delivered> Deliveries();
  static std::size_t DeliveryCount(const std::u16string& subject);

  // A complete transport message whose plain body frames payload.
  static admin::MessageSpec BodyMessage(const std::u16string& subject, const std::string& payload);

  admin::DeviceId device_ = 0;
  ListenerHandle listener_ = nullptr;

 private:
  std::optional<tarnmail::world::StoreWorld> world_;
};

}  // namespace e2e
