// Export calls racing the last UninitializeTransport: a call that works on the store keeps it
// open for its length, the shutdown waits for it (bounded) or leaves the release to it, and a
// call that comes once the store is closed fails cleanly. The races run in the sanitizer builds
// too, where a call touching a released store is reported.
#include "frame/store_use.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_start.h"
#include "engine/notification_engine.h"
#include "frame/transport_state.h"
#include "listeners/listener_registry.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "tarnmail.h"
#include "tests/engine/worker_thread.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;

const char kData[] = "abc";

HRESULT SendOneInBody() {
  const std::u16string body = u"body";
  return SendInBody(u"echo@localhost", u"SM:r1;CN=x;", u"IPM.Note", body.data(),
                    static_cast<uint32_t>(body.size()));
}

HRESULT SendOneAsAttachment() {
  return SendAsAttachment(u"echo@localhost", u"SM:r1;CN=x;", u"IPM.Note", kData, 3, u"message.dat");
}

class StoreUseTest : public testing::StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    ConstructListenerRegistry();
  }
  void TearDown() override {
    DestroyListenerRegistry();
    StoreFixture::TearDown();
  }
};

// The main thread holds SendMutex, so a send on another thread waits inside its call, holding
// its use, for as long as the test wants; meanwhile a third thread runs the last
// UninitializeTransport.
struct HeldSend {
  explicit HeldSend(DWORD holdMs) {
    EXPECT_EQ(WaitForSingleObject(g_Transport.SendMutex, 0), WAIT_OBJECT_0);
    sender.emplace([this] { result = SendOneAsAttachment(); }, "sender");
    Sleep(10);  // the sender waits for SendMutex
    closer.emplace(
        [this] {
          const DWORD start = GetTickCount();
          UninitializeTransport();
          took = GetTickCount() - start;
          closed = true;
        },
        "closer");
    Sleep(holdMs);
  }
  void Release() {
    ReleaseMutex(g_Transport.SendMutex);
    sender->Join();
    closer->Join();
  }
  std::optional<testing::WorkerThread> sender;
  std::optional<testing::WorkerThread> closer;
  HRESULT result = static_cast<HRESULT>(0x8000FFFF);
  DWORD took = 0xFFFFFFFF;
  volatile bool closed = false;
};

TEST_F(StoreUseTest, TheLastUninitializeWaitsForASendInProgress) {
  HeldSend held(1000);
  EXPECT_FALSE(held.closed);
  EXPECT_FALSE(IsStoreReady());  // later sends are refused already
  EXPECT_EQ(SendOneInBody(), E_FAIL);
  held.Release();
  EXPECT_EQ(held.result, S_OK);
  EXPECT_EQ(held.took, 1000u);  // until the send ended, not longer
  EXPECT_EQ(admin::Contents(Outbox()).size(), 1u);
  EXPECT_EQ(g_Transport.Store, nullptr);
  EXPECT_EQ(admin::InitializeCount(), 0);
}

// A send that outlasts the bounded wait: the shutdown returns after 30000 ms and the send
// releases the store, the session and MAPI when it ends, in the fixed order.
TEST_F(StoreUseTest, ASendOutlastingTheWaitReleasesTheStoreWhenItEnds) {
  HeldSend held(40000);
  EXPECT_TRUE(held.closed);
  EXPECT_EQ(held.took, kStoreUseWaitMs);
  EXPECT_NE(g_Transport.Store, nullptr);
  EXPECT_NE(g_Transport.Session, nullptr);
  EXPECT_EQ(admin::InitializeCount(), 1);
  admin::ClearCallLog();
  held.Release();
  EXPECT_EQ(held.result, S_OK);
  EXPECT_EQ(g_Transport.Store, nullptr);
  EXPECT_EQ(g_Transport.Session, nullptr);
  EXPECT_EQ(admin::InitializeCount(), 0);
  const std::vector<admin::Call> calls = admin::CallLog();
  std::vector<admin::Op> teardown;
  for (const admin::Call& call : calls) {
    if (call.op == admin::Op::kLogoff || call.op == admin::Op::kMAPIUninitialize) {
      teardown.push_back(call.op);
    }
  }
  EXPECT_EQ(teardown, std::vector<admin::Op>({admin::Op::kLogoff, admin::Op::kMAPIUninitialize}));
}

// A new InitializeTransport while a closed transport's store is still in use: the old objects
// are moved aside and released by the last use; the new session is untouched by that.
TEST_F(StoreUseTest, AReopenWhileASendStillUsesTheOldStoreKeepsBoth) {
  HeldSend held(40000);
  ASSERT_TRUE(held.closed);
  IMsgStore* old = g_Transport.Store;
  ASSERT_EQ(InitializeTransport(), S_OK);
  EXPECT_NE(g_Transport.Store, old);
  EXPECT_EQ(admin::InitializeCount(), 2);
  held.Release();
  EXPECT_EQ(held.result, S_OK);
  EXPECT_TRUE(IsStoreReady());
  EXPECT_EQ(admin::InitializeCount(), 1);
  EXPECT_EQ(SendOneInBody(), S_OK);
  UninitializeTransport();
  EXPECT_EQ(admin::InitializeCount(), 0);
}

// One export looping on a thread of its own while the main thread opens and closes the
// transport again and again. Each call either completes against an open store or fails
// cleanly; in the sanitizer builds nothing touches a released store, session or cache.
struct RaceCase {
  const char* name;
  bool engine;  // an engine runs between the shutdowns (the call needs one to reach it)
  int rounds;   // shutdowns, and at least as many calls
  // Called in a loop; true when its result is one the export may give.
  std::function<bool(int round)> call;
};

class ExportRace : public StoreUseTest, public ::testing::WithParamInterface<RaceCase> {};

constexpr int kRaceIds = 400;
std::vector<std::vector<BYTE>> g_raceIds;

TEST_P(ExportRace, RacesTheLastUninitializeSafely) {
  // Messages for the removal to remove, one per call.
  admin::MessageSpec spec;
  spec.props = {admin::Prop::Unicode(PR_SUBJECT_W, u"to remove")};
  g_raceIds.clear();
  for (int i = 0; i < kRaceIds; ++i) {
    g_raceIds.push_back(admin::EntryIdOf(admin::AddMessage(Inbox(), spec)));
  }

  volatile LONG done = 0;
  volatile LONG calls = 0;
  LONG unexpected = 0;
  {
    testing::WorkerThread racer(
        [&] {
          while (InterlockedRead(&done) == 0) {
            if (!GetParam().call(InterlockedRead(&calls) % kRaceIds)) ++unexpected;
            InterlockedIncrement(&calls);
          }
        },
        "racer");
    const DWORD start = GetTickCount();
    // Until the racer, too, has made its share of calls.
    const int rounds = GetParam().rounds;
    for (int round = 0; round < rounds || InterlockedRead(&calls) < rounds; ++round) {
      if (GetParam().engine) {
        ASSERT_EQ(StartEngine(), S_OK);
      }
      UninitializeTransport();
      ASSERT_EQ(InitializeTransport(), S_OK);
    }
    // Every shutdown found the racer's use ended within its call: none waited out its bound.
    EXPECT_LT(GetTickCount() - start, kStoreUseWaitMs);
    InterlockedExchange(&done, 1);
  }
  EXPECT_EQ(unexpected, 0);
}

bool SentOrRefused(HRESULT hr) {
  return hr == S_OK || hr == E_FAIL;
}

int32_t NoDelivery(IncomingMessage*, const TarnmailChar*, const TarnmailChar*, const TarnmailChar*,
                   uint32_t, uint32_t, uint32_t) {
  return 0;
}
int32_t NotMine(const TarnmailChar*) {
  return 2;
}

INSTANTIATE_TEST_SUITE_P(
    Exports, ExportRace,
    ::testing::Values(
        RaceCase{"SendAsAttachment", false, 3000,
                 [](int) { return SentOrRefused(SendOneAsAttachment()); }},
        RaceCase{"SendInBody", false, 3000, [](int) { return SentOrRefused(SendOneInBody()); }},
        RaceCase{"DeleteMessageFromStore", false, 3000,
                 [](int i) {
                   std::vector<BYTE>& id = g_raceIds[static_cast<std::size_t>(i)];
                   return SentOrRefused(DeleteMessageFromStore(
                       id.data(), static_cast<uint32_t>(id.size()), i % 2 == 0 ? 1 : 0));
                 }},
        RaceCase{"RegisterListener", true, 200,
                 [](int) {
                   TarnmailResult hr = static_cast<HRESULT>(0x8000FFFF);
                   ListenerHandle listener = RegisterListener(&NoDelivery, &NotMine, &hr);
                   UnregisterListener(listener);
                   return (listener != nullptr && hr == S_OK) ||
                          (listener == nullptr && FAILED(hr));
                 }},
        RaceCase{"ScheduleMessageSearch", true, 200,
                 [](int) {
                   ScheduleMessageSearch(0);
                   return true;
                 }}),
    [](const ::testing::TestParamInfo<RaceCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace tarnmail
