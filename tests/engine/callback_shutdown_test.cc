// A listener callback that uninitialises the transport: the shutdown runs on one of the
// engine's own threads. It never waits for that thread, and the engine (with the session it
// uses) stays alive until the thread has left the engine's code.
#include <gtest/gtest.h>

#include "frame/transport_state.h"
#include "platform/ce/testing.h"
#include "tests/engine/receive_fixture.h"

namespace tarnmail {
namespace {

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

}  // namespace
}  // namespace tarnmail
