// The synchronisation service's own window, not the library's constant, decides whether the
// library's message to it is the one it acts on: starting the engine on a device whose
// "Service E-Mail" lacks its flag must reach the window as message 0x80D9.
#include <gtest/gtest.h>

#include "platform/ce/testing.h"
#include "platform/device/simulated_device.h"
#include "platform/mapi/admin.h"
#include "tarnmail.h"

namespace e2e {
namespace {

namespace admin = mapi::admin;

int32_t Decline(const TarnmailChar*) {
  return 2;
}
int32_t Keep(IncomingMessage*, const TarnmailChar*, const TarnmailChar*, const TarnmailChar*,
             uint32_t, uint32_t, uint32_t) {
  return 0;
}

TEST(SyncWindowTest, StartingTheEngineReachesTheDevicesWindowOnce) {
  admin::Reset();
  ce::testing::VirtualClockScope clock;
  device::SimulatedDevice simulated;
  ASSERT_EQ(simulated.Start(), S_OK);
  admin::SetCurrentDevice(simulated.Id());
  ASSERT_EQ(InitializeTransport(), S_OK);
  TarnmailResult hr = E_FAIL;
  ListenerHandle listener = RegisterListener(&Keep, &Decline, &hr);
  ASSERT_EQ(hr, S_OK);
  EXPECT_TRUE(simulated.WaitUntil([&] { return simulated.Stats().windowMessages >= 1; }, 5000));
  // The flag is set now, so a second start posts nothing.
  UninitializeTransport();
  ASSERT_EQ(InitializeTransport(), S_OK);
  ListenerHandle second = RegisterListener(&Keep, &Decline, &hr);  // a new engine
  ASSERT_EQ(hr, S_OK);
  Sleep(1000);
  EXPECT_EQ(simulated.Stats().windowMessages, 1u);
  UnregisterListener(second);
  UnregisterListener(listener);
  UninitializeTransport();
  simulated.Stop();
  admin::Reset();
}

}  // namespace
}  // namespace e2e
