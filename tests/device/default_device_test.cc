/*
 * Covers the device that comes into being by itself at the first MAPI logon. Each test resets the
 * shared simulation state, installs the provider and logs on, since installing alone makes no
 * device. Cleanup runs the other way: sessions are logged off and released, MAPI is uninitialised,
 * then the default device is stopped and the state reset. The virtual clock scope lasts for the
 * whole of each test.
 */
#include "platform/device/default_device.h"

#include <gtest/gtest.h>

#include "platform/ce/messages.h"
#include "platform/ce/testing.h"
#include "platform/device/sync_service.h"

namespace device {
namespace {

namespace admin = mapi::admin;

TEST(DefaultDevice, FirstLogonMakesAndStartsItLaterOnesFindIt) {
  ce::testing::VirtualClockScope clock;
  admin::Reset();
  InstallDefaultDeviceProvider();
  ASSERT_EQ(DefaultDevice(), nullptr);
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  IMAPISession* first = nullptr;
  ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, &first), S_OK);
  SimulatedDevice* made = DefaultDevice();
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(made->Running());
  EXPECT_EQ(admin::CurrentDevice(), made->Id());
  EXPECT_NE(admin::FindFolder(admin::SpecialFolder(made->Id(), admin::Special::kIpmSubtree),
                              kServiceFolderName),
            admin::kNoObject);
  EXPECT_NE(FindWindowW(kSyncWindowClass, nullptr), nullptr);
  EXPECT_EQ(made->Options().ownAddress, "device@localhost");

  IMAPISession* second = nullptr;
  ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, &second), S_OK);
  // The same pointer shows that the second logon reuses the device and does not start another.
  EXPECT_EQ(DefaultDevice(), made);
  for (IMAPISession* session : {first, second}) {
    session->Logoff(0, 0, 0);
    session->Release();
  }
  MAPIUninitialize();

  StopDefaultDevice();
  EXPECT_EQ(DefaultDevice(), nullptr);
  EXPECT_EQ(FindWindowW(kSyncWindowClass, nullptr), nullptr);
  admin::Reset();
}

// Each kernel object of the default device's start failing in turn: a device that cannot start
// takes the store it made with it, and the logon goes on with a plain store of its own.
TEST(DefaultDevice, AStartThatFailsLeavesNoStoreBehind) {
  ce::testing::VirtualClockScope clock;
  // Walks the failure point forward until a logon finishes before reaching it. If a start made
  // three kernel objects, rounds 1 to 3 would each fail one, and round 4 would start the device
  // and leave the loop.
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE(n);
    admin::Reset();
    InstallDefaultDeviceProvider();
    ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
    ce::testing::FailKernelObjectAt(n);
    IMAPISession* session = nullptr;
    const HRESULT hr = MAPILogonEx(0, nullptr, nullptr, 0, &session);
    const bool failedOne = ce::testing::KernelObjectCount() >= n;
    ce::testing::ClearKernelObjectFaults();
    ASSERT_EQ(hr, S_OK);
    std::size_t stores = 0;
    // Looks through ids 1 to 15. Exactly one store may exist after either outcome: the device's
    // own, or the plain one of a logon whose device did not start.
    for (admin::DeviceId id = 1; id < 16; ++id) stores += admin::StoreOf(id) != admin::kNoObject;
    const bool started = DefaultDevice() != nullptr;
    session->Logoff(0, 0, 0);
    session->Release();
    MAPIUninitialize();
    StopDefaultDevice();
    EXPECT_EQ(stores, 1u);
    if (!failedOne) {
      EXPECT_TRUE(started);
      break;
    }
    EXPECT_FALSE(started);
    // Keeps the loop from running on for ever should every round report a failed object.
    ASSERT_LT(n, 50u);
  }
  admin::Reset();
}

TEST(DefaultDevice, OptionsApplyToTheNextDefaultDevice) {
  ce::testing::VirtualClockScope clock;
  admin::Reset();
  InstallDefaultDeviceProvider();
  DeviceOptions options;
  options.osMajorVersion = 4;
  options.osMinorVersion = 21;
  // Must come before the logon, because the device is made there and takes its options then.
  SetDefaultDeviceOptions(options);
  ASSERT_EQ(MAPIInitialize(nullptr), S_OK);
  IMAPISession* session = nullptr;
  ASSERT_EQ(MAPILogonEx(0, nullptr, nullptr, 0, &session), S_OK);
  ASSERT_NE(DefaultDevice(), nullptr);
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  ASSERT_TRUE(GetVersionExW(&version));
  EXPECT_EQ(version.dwMajorVersion, 4u);
  EXPECT_EQ(version.dwMinorVersion, 21u);
  session->Logoff(0, 0, 0);
  session->Release();
  MAPIUninitialize();
  StopDefaultDevice();
  // The options and the OS version outlive the device, so both are put back for the tests that
  // follow.
  SetDefaultDeviceOptions({});
  ce::testing::SetOsVersion(5, 0);
  admin::Reset();
}

}  // namespace
}  // namespace device
