// A listener callback that uninitialises the transport: the shutdown runs on one of the
// engine's own threads. It never waits for that thread, and the engine (with the session it
// uses) stays alive until the thread has left the engine's code.
#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "frame/transport_state.h"
#include "platform/ce/testing.h"
#include "platform/mapi/msg_status.h"
#include "tests/engine/receive_fixture.h"
#include "tests/engine/worker_thread.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Op;
using testing::Delivered;

class CallbackShutdownTest : public testing::ReceiveFixture {
 protected:
  void SetUp() override {
    ReceiveFixture::SetUp();
    threadsBefore_ = ce::testing::PlatformThreadCount();
  }
  // The engine's threads end on their own once the shutdown has released it.
  bool EngineThreadsEnded() {
    for (int i = 0; i < 1000 && ce::testing::PlatformThreadCount() > threadsBefore_; ++i) {
      Sleep(10);
    }
    return ce::testing::PlatformThreadCount() == threadsBefore_;
  }
  std::size_t threadsBefore_ = 0;
};

TEST_F(CallbackShutdownTest, DeliveryCallbackUninitialisingDoesNotWaitForItsOwnThread) {
  StartListening();
  DWORD took = 0xFFFFFFFF;
  testing::Script().during = [&](IncomingMessage*, const Delivered&) {
    const DWORD start = GetTickCount();
    UninitializeTransport();
    took = GetTickCount() - start;
    return 0;
  };
  Put(Inbox(), Transport());
  Run(1000);
  ASSERT_EQ(Deliveries().size(), 1u);
  EXPECT_EQ(took, 0u);
  EXPECT_FALSE(IsStoreReady());
  EXPECT_EQ(g_Transport.Engine, nullptr);
  EXPECT_TRUE(EngineThreadsEnded());
}

// A shutdown on another thread waits for the engine while a callback is still running: the
// removal that callback's answer asks for is made all the same, so the consumed message is not
// offered again after the next start.
TEST_F(CallbackShutdownTest, RemovalAskedForDuringAShutdownOnAnotherThreadIsMade) {
  StartListening();
  std::optional<testing::WorkerThread> closer;
  bool closedMeanwhile = false;
  testing::Script().during = [&](IncomingMessage*, const Delivered&) {
    closer.emplace([] { UninitializeTransport(); }, "closer");
    Sleep(1000);  // the closer has begun the shutdown and waits for this thread
    closedMeanwhile = !IsStoreReady();
    return 1;
  };
  const ObjectId message = Put(Inbox(), Transport());
  Run(5000);
  ASSERT_EQ(Deliveries().size(), 1u);
  ASSERT_TRUE(closer.has_value());
  closer->Join();
  EXPECT_TRUE(closedMeanwhile);
  EXPECT_FALSE(admin::Exists(message));
  EXPECT_EQ(g_Transport.Engine, nullptr);
  EXPECT_TRUE(EngineThreadsEnded());
}

// A notification taken while a long DeliveryCallback holds RegistryMutex is dispatched (the
// advise thread needs only StoreWriteMutex for that) and its record then waits for the
// callback's mutex; a shutdown runs its course meanwhile. The waiting record is then offered
// to no listener and queued nowhere. (The failed logoff keeps the session's advise, so a
// dispatch would reach the engine.) The store the engine's threads still use is released only
// once they have left.
// How often the filters have been asked so far.
std::size_t FilterCalls() {
  return testing::Script().filtered.size();
}

TEST_F(CallbackShutdownTest, ANotificationTakenBeforeALongShutdownIsNotOfferedAfterIt) {
  StartListening();
  admin::FailCall(Op::kLogoff, admin::kNoObject, 1, MAPI_E_CALL_FAILED);
  std::optional<testing::WorkerThread> closer;
  bool shutDownMeanwhile = false;
  bool storeKeptMeanwhile = false;
  std::size_t filterCallsBefore = 0;
  testing::Script().during = [&](IncomingMessage*, const Delivered&) {
    if (closer.has_value()) return 0;
    filterCallsBefore = FilterCalls();
    Put(Inbox(), Transport(testing::KeySubject("second")));
    Sleep(100);  // the advise thread has taken its notification and waits
    closer.emplace([] { UninitializeTransport(); }, "closer");
    Sleep(300000);  // longer than every wait of the shutdown
    shutDownMeanwhile = !IsStoreReady();
    storeKeptMeanwhile = g_Transport.Store != nullptr;
    return 0;
  };
  Put(Inbox(), Transport());
  Run(400000);
  ASSERT_TRUE(closer.has_value());
  closer->Join();
  EXPECT_TRUE(shutDownMeanwhile);
  EXPECT_TRUE(storeKeptMeanwhile);
  EXPECT_EQ(admin::CountCalls(Op::kOnNotify), 2u);  // the second one was dispatched at once
  EXPECT_EQ(FilterCalls(), filterCallsBefore);      // and never offered after the stop
  EXPECT_EQ(Deliveries().size(), 1u);
  EXPECT_TRUE(EngineThreadsEnded());
  EXPECT_EQ(g_Transport.Store, nullptr);
}

// The advise thread has dispatched a notification and waits for RegistryMutex, which the
// DeliveryCallback's thread holds, to offer its record when the callback runs the last
// UninitializeTransport. The shutdown waits for neither the advise thread's unadvise nor its
// end: both can only come once the callback has returned.
TEST_F(CallbackShutdownTest, ClosingWhileTheAdviseThreadWaitsForTheCallbacksMutexDoesNotWait) {
  StartListening();
  DWORD took = 0xFFFFFFFF;
  std::size_t filterCallsBefore = 0;
  testing::Script().during = [&](IncomingMessage*, const Delivered&) {
    filterCallsBefore = FilterCalls();
    Put(Inbox(), Transport(testing::KeySubject("second")));
    Sleep(100);  // the advise thread has taken its notification and waits
    const DWORD start = GetTickCount();
    UninitializeTransport();
    took = GetTickCount() - start;
    return 0;
  };
  Put(Inbox(), Transport());
  Run(100000);  // longer than both 30000 ms waits
  ASSERT_EQ(Deliveries().size(), 1u);
  EXPECT_EQ(took, 0u);
  EXPECT_TRUE(EngineThreadsEnded());
  EXPECT_EQ(FilterCalls(), filterCallsBefore);  // the waiting record was offered to no one
  EXPECT_EQ(g_Transport.Store, nullptr);
  EXPECT_EQ(admin::InitializeCount(), 0);
}

// A callback removes its own message while another thread's shutdown waits for the engine:
// the engine's session is still open, so the removal is made (and IsDeleted still answers).
TEST_F(CallbackShutdownTest, ACallbacksOwnRemovalDuringAShutdownOnAnotherThreadIsMade) {
  StartListening();
  std::optional<testing::WorkerThread> closer;
  DWORD closerTook = 0xFFFFFFFF;
  HRESULT removal = E_FAIL;
  uint8_t deleted = 2;
  testing::Script().during = [&](IncomingMessage* record, const Delivered& d) {
    closer.emplace(
        [&] {
          const DWORD start = GetTickCount();
          UninitializeTransport();
          closerTook = GetTickCount() - start;
        },
        "closer");
    Sleep(1000);  // the closer has begun the shutdown and waits for this thread
    deleted = IsDeleted(record);
    std::vector<BYTE> id = d.entryId;
    removal = DeleteMessageFromStore(id.data(), static_cast<uint32_t>(id.size()), 1);
    return 0;
  };
  const ObjectId message = Put(Inbox(), Transport());
  Run(5000);
  ASSERT_TRUE(closer.has_value());
  closer->Join();
  EXPECT_FALSE(IsStoreReady());
  EXPECT_EQ(deleted, 0);
  EXPECT_EQ(removal, S_OK);
  EXPECT_FALSE(admin::Exists(message));
  EXPECT_EQ(closerTook, 1000u);  // the callback's time, and nothing waited out
  EXPECT_TRUE(EngineThreadsEnded());
}

// A callback that shuts the transport down itself and then answers 1 or 2: the session stays
// until the engine's threads have left, so the removal the answer asks for is made.
class ClosingCallbackAnswer : public CallbackShutdownTest,
                              public ::testing::WithParamInterface<int32_t> {};

TEST_P(ClosingCallbackAnswer, TheConsumedMessageIsStillRemoved) {
  StartListening();
  DWORD took = 0xFFFFFFFF;
  testing::Script().during = [&](IncomingMessage*, const Delivered&) {
    const DWORD start = GetTickCount();
    UninitializeTransport();
    took = GetTickCount() - start;
    return GetParam();
  };
  const ObjectId message = Put(Inbox(), Transport());
  Run(1000);
  ASSERT_EQ(Deliveries().size(), 1u);
  EXPECT_EQ(took, 0u);
  EXPECT_TRUE(EngineThreadsEnded());
  if (GetParam() == 1) {
    EXPECT_FALSE(admin::Exists(message));
  } else {
    EXPECT_EQ(admin::ParentOf(message), DeletedItems());
  }
  // Released once the threads had left, in the fixed order.
  EXPECT_EQ(g_Transport.Store, nullptr);
  EXPECT_EQ(g_Transport.Session, nullptr);
  EXPECT_EQ(admin::InitializeCount(), 0);
}

INSTANTIATE_TEST_SUITE_P(Answers, ClosingCallbackAnswer, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int32_t>& param) {
                           return param.param == 1 ? "Delete" : "Move";
                         });

struct ClosingFilter {
  volatile LONG calls = 0;
  DWORD took = 0xFFFFFFFF;
};
ClosingFilter* g_closing = nullptr;

int32_t FilterThatCloses(const TarnmailChar*) {
  if (InterlockedIncrement(&g_closing->calls) == 1) {
    const DWORD start = GetTickCount();
    UninitializeTransport();
    g_closing->took = GetTickCount() - start;
  }
  return 0;
}

TEST_F(CallbackShutdownTest, FilterUninitialisingOnTheAdviseThreadDoesNotWaitForItself) {
  ClosingFilter closing;
  g_closing = &closing;
  HRESULT hr = E_FAIL;
  listener_ = RegisterListener(&testing::ScriptDelivery, FilterThatCloses, &hr);
  ASSERT_EQ(hr, S_OK);
  Put(Inbox(), Transport());  // new mail: the filter runs on the advise thread
  Run(1000);
  EXPECT_EQ(InterlockedRead(&closing.calls), 1);
  EXPECT_EQ(closing.took, 0u);
  EXPECT_EQ(g_Transport.Engine, nullptr);
  EXPECT_TRUE(Deliveries().empty());
  EXPECT_TRUE(EngineThreadsEnded());
  g_closing = nullptr;
}

// The retry pass holds the RetryQueue's mutex across a delivery. A shutdown on another thread
// (holding TransportLock) that closes that queue, while the callback itself waits for
// TransportLock, would wait for each other for ever: the close waits at most 30000 ms, then
// the shutdown's 30000 ms wait for the dispatch thread runs out and both go on.
TEST_F(CallbackShutdownTest, ShutdownDuringARetryDeliveryThatUninitialisesIsBounded) {
  StartListening();
  const ObjectId message = Put(Inbox(), Transport(testing::KeySubject("parked"), u"IPM.Note",
                                                  "data", kMsgStatusPlainBody | 0x00011000));
  Run(100);
  ASSERT_EQ(Engine()->RetryQueue.SizeHint(), 1u);

  std::optional<testing::WorkerThread> closer;
  DWORD closerTook = 0;
  DWORD callbackTook = 0;
  testing::Script().during = [&](IncomingMessage*, const Delivered&) {
    closer.emplace(
        [&] {
          const DWORD start = GetTickCount();
          UninitializeTransport();
          closerTook = GetTickCount() - start;
        },
        "closer");
    Sleep(1000);  // the closer holds TransportLock and waits for the retry queue
    const DWORD start = GetTickCount();
    UninitializeTransport();
    callbackTook = GetTickCount() - start;
    return 0;
  };
  admin::SetProps(message, {admin::Prop::Long(PR_MSG_STATUS, kMsgStatusPlainBody)});
  Run(100000);
  ASSERT_EQ(Deliveries().size(), 1u);
  ASSERT_TRUE(closer.has_value());
  closer->Join();
  EXPECT_EQ(closerTook, 2 * kEngineWaitMs);
  EXPECT_EQ(callbackTook, 2 * kEngineWaitMs - 1000);
  EXPECT_EQ(g_Transport.Engine, nullptr);
  EXPECT_TRUE(EngineThreadsEnded());
}

}  // namespace
}  // namespace tarnmail
