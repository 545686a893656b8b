// The lock order under load: the notification road (RegistryMutex, then StoreWriteMutex, then
// the filters), delivery (RegistryMutex across the callback, a reply sent from inside it and
// the removal after it), caller threads sending and registering, and searches, all at once.
// A wait in the opposite order would show as a platform deadlock or as messages never
// delivered; the sanitizer builds watch the rest.
#include <gtest/gtest.h>

#include <string>

#include "tests/engine/receive_fixture.h"
#include "tests/engine/worker_thread.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using testing::Delivered;

constexpr int kMessages = 40;

std::u16string Subject(int i) {
  return testing::KeySubject(std::string("m").append(std::to_string(i)));
}
constexpr DWORD kGiveUpMs = 600000;

int32_t NeverMine(const TarnmailChar*) {
  return 2;
}

int32_t NeverDelivered(IncomingMessage*, const TarnmailChar*, const TarnmailChar*,
                       const TarnmailChar*, uint32_t, uint32_t, uint32_t) {
  return 3;
}

void SendReply() {
  static const char16_t kData[] = u"ok";
  SendInBody(u"far@end", u"SM: reply;CN=reply;", u"IPM.Note", kData, 2);
}

class LockOrderTest : public testing::ReceiveFixture {};

TEST_F(LockOrderTest, IntakeDeliverySendsAndRegistrationsRunAgainstEachOther) {
  StartListening();
  testing::Script().during = [](IncomingMessage*, const Delivered&) {
    SendReply();  // SendMutex and StoreWriteMutex inside RegistryMutex
    return 1;     // the removal: StoreWriteMutex inside RegistryMutex
  };

  volatile LONG done = 0;
  {
    testing::WorkerThread sender(
        [&] {
          while (InterlockedRead(&done) == 0) {
            SendReply();
            Sleep(3);
          }
        },
        "sender");
    testing::WorkerThread registrar(
        [&] {
          while (InterlockedRead(&done) == 0) {
            ListenerHandle other = RegisterListener(NeverDelivered, NeverMine, nullptr);
            DeactivateListener(other);
            ActivateListener(other);
            ScheduleMessageSearch(0);
            Sleep(2);
            UnregisterListener(other);
          }
        },
        "registrar");
    for (int i = 0; i < kMessages; ++i) {
      Put(Inbox(), Transport(Subject(i)));
      Sleep(i % 3);
    }
    const DWORD start = GetTickCount();
    while (Deliveries().size() < kMessages && GetTickCount() - start < kGiveUpMs) Sleep(100);
    InterlockedExchange(&done, 1);
  }

  for (int i = 0; i < kMessages; ++i) {
    const std::u16string subject = Subject(i);
    EXPECT_EQ(DeliveryCount(subject), 1u) << testing::Narrow(subject);
  }
  for (ObjectId left : admin::Contents(Inbox())) {
    ADD_FAILURE() << "left in the Inbox: "
                  << testing::Narrow(admin::GetUnicode(left, PR_SUBJECT_W).value_or(u""));
  }
}

}  // namespace
}  // namespace tarnmail
