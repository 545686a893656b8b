// The lock order under load: the notification road (RegistryMutex, then StoreWriteMutex, then
// the filters), delivery (RegistryMutex across the callback, a reply sent from inside it and
// the removal after it), caller threads sending and registering, and searches, all at once.
// A wait in the opposite order would show as a platform deadlock or as messages never
// delivered; the sanitizer builds watch the rest.
#include <gtest/gtest.h>

#include <string>

#include "engine/notification_engine.h"
#include "frame/transport_state.h"
#include "listeners/listener_registry.h"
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

// What the listeners' question on the AdviseThread found the two mutexes like, seen from
// another thread.
DWORD g_registryProbe = WAIT_FAILED;
DWORD g_storeWriteProbe = WAIT_FAILED;
int g_adviseFilterCalls = 0;

int32_t ProbingFilter(const TarnmailChar*) {
  NotificationEngine* engine = g_Transport.Engine;
  if (engine == nullptr || GetCurrentThreadId() != engine->AdviseThreadId) return 2;
  if (g_adviseFilterCalls++ == 0) {
    testing::WorkerThread probe([] {
      g_registryProbe = WaitForSingleObject(RegistryMutex(), 0);
      if (g_registryProbe == WAIT_OBJECT_0) ReleaseMutex(RegistryMutex());
      g_storeWriteProbe = WaitForSingleObject(g_Transport.StoreWriteMutex, 0);
      if (g_storeWriteProbe == WAIT_OBJECT_0) ReleaseMutex(g_Transport.StoreWriteMutex);
    });
    probe.Join();
  }
  return 2;
}

// The notification road asks the listeners under RegistryMutex, as UnregisterListener relies
// on, but no longer holds StoreWriteMutex meanwhile: the two are never held together there.
TEST_F(LockOrderTest, TheAdviseThreadAsksTheListenersWithoutHoldingTheStore) {
  StartListening();
  g_adviseFilterCalls = 0;
  ListenerHandle probing = RegisterListener(NeverDelivered, ProbingFilter, nullptr);
  Put(Inbox(), Transport(u"SM: probe;CN=probe;"));
  Run(1000);
  UnregisterListener(probing);
  ASSERT_GE(g_adviseFilterCalls, 1);
  EXPECT_EQ(g_registryProbe, static_cast<DWORD>(WAIT_TIMEOUT));
  EXPECT_EQ(g_storeWriteProbe, static_cast<DWORD>(WAIT_OBJECT_0));
}

// A DeliveryCallback holds RegistryMutex; a notification that comes meanwhile is dispatched at
// once (the message opened, tested and marked) instead of waiting for the callback to end, and
// its message is still delivered after it.
TEST_F(LockOrderTest, ANotificationIsDispatchedWhileADeliveryCallbackRuns) {
  StartListening();
  std::size_t dispatchedDuring = 0;
  testing::Script().during = [&](IncomingMessage*, const Delivered& d) {
    if (d.subject == testing::KeySubject("first")) {
      Put(Inbox(), Transport(testing::KeySubject("second")));
      Sleep(1000);
      dispatchedDuring = admin::CountCalls(admin::Op::kOnNotify);
    }
    return 1;
  };
  Put(Inbox(), Transport(testing::KeySubject("first")));
  Run(5000);
  EXPECT_EQ(dispatchedDuring, 2u);
  EXPECT_EQ(DeliveryCount(testing::KeySubject("second")), 1u);
}

}  // namespace
}  // namespace tarnmail
