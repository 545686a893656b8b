// ReceiveFixture: a running engine with one registered listener whose answers a test sets, and
// the messages it was handed. Messages are put in from the device side; the test thread lets
// the engine's threads run by sleeping on the virtual clock (Run).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/notification_engine.h"
#include "frame/transport_state.h"
#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/msg_status.h"
#include "platform/mapi/tags.h"
#include "tarnmail.h"
#include "tests/support/store_fixture.h"

namespace tarnmail::testing {

namespace admin = mapi::admin;

inline constexpr char kStart[] = "#043f945bde8c4c49a0cbe15d35abf0a4#";
inline constexpr char kEnd[] = "#160d219e19fc456d87b41d34e93ddd35#";

inline std::u16string U16(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}
inline std::string Narrow(const std::u16string& text) {
  return std::string(text.begin(), text.end());
}
// A transport subject for channel key "k".
inline std::u16string KeySubject(const std::string& name) {
  return U16("SM: " + name + ";CN=k;");
}

// What one DeliveryCallback was handed.
struct Delivered {
  bool hasSender = false;
  std::u16string sender, subject, messageClass;
  std::string payload;  // copied out with GetMessageData
  std::vector<BYTE> entryId;
  uint32_t kind = 0;
  uint8_t deleted = 0;  // IsDeleted inside the call
  DWORD time = 0;
};

// The callbacks are plain functions, so the listener's state is the process's.
struct ListenerScript {
  std::mutex lock;
  std::map<std::u16string, int32_t> filterAnswers;  // keys not listed answer 2
  // Answers given first, one per call, before filterAnswers is consulted.
  std::map<std::u16string, std::vector<int32_t>> answerSequence;
  std::vector<std::u16string> filtered;  // keys offered, in order
  int32_t reply = 0;                     // the DeliveryCallback's answer
  // Runs inside the DeliveryCallback, after the copy; its answer replaces reply when set.
  std::function<int32_t(IncomingMessage*, const Delivered&)> during;
  std::vector<Delivered> delivered;
};
ListenerScript& Script();

int32_t ScriptFilter(const TarnmailChar* key);
int32_t ScriptDelivery(IncomingMessage* message, const TarnmailChar* sender,
                       const TarnmailChar* subject, const TarnmailChar* messageClass,
                       uint32_t payloadLength, uint32_t entryIdLength, uint32_t payloadKind);

class ReceiveFixture : public StoreFixture {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Registers the scripted listener, which starts the engine. Tests that shape the engine
  // (operating-system version, the registry) do so first.
  void StartListening();
  NotificationEngine* Engine() const { return g_Transport.Engine; }

  // Lets the engine's threads run for ms of virtual time.
  static void Run(DWORD ms) { Sleep(ms); }

  // A transport message for channel key "k" whose plain body carries payload between the
  // markers; complete unless status says otherwise.
  static admin::MessageSpec Transport(std::u16string subject = u"SM: hello;CN=k;",
                                      std::u16string messageClass = u"IPM.Note",
                                      std::string payload = "data",
                                      ULONG status = kMsgStatusPlainBody);
  ObjectId Put(ObjectId folder, const admin::MessageSpec& spec,
               admin::Arrival arrival = admin::Arrival::kNewMail) {
    return admin::AddMessage(folder, spec, arrival);
  }

  std::vector<Delivered> Deliveries();
  std::size_t DeliveryCount(std::u16string_view subject);
  // Virtual times of the contents-table reads of the folder: one per scan.
  std::vector<DWORD> ScanTimes(ObjectId folder) const;
  static bool Marked(ObjectId message);

  ListenerHandle listener_ = nullptr;
};

}  // namespace tarnmail::testing
