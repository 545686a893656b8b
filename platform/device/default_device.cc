#include "platform/device/default_device.h"

#include <cstdlib>

namespace device {
namespace admin = mapi::admin;

namespace {

struct DefaultState {
  DeviceLock lock;
  DeviceOptions options;
  SimulatedDevice* device = nullptr;
  bool exitHandler = false;
};

DefaultState& TheDefault() {
  static auto* state = new DefaultState;
  return *state;
}

void StopAtExit() {
  StopDefaultDevice();
}

admin::DeviceId ProvideDefaultDevice() {
  DefaultState& state = TheDefault();
  DeviceLockHold hold(state.lock);
  if (state.device != nullptr && admin::StoreOf(state.device->Id()) != admin::kNoObject) {
    return state.device->Id();
  }
  // The store was reset under the old device: start afresh.
  delete state.device;
  state.device = nullptr;
  auto* made = new SimulatedDevice(state.options);
  if (FAILED(made->Start())) {
    // The store this start made goes with it: nothing else knows of it.
    const admin::DeviceId id = made->Id();
    delete made;
    if (id != 0) admin::DestroyDevice(id);
    return 0;
  }
  state.device = made;
  if (!state.exitHandler) {
    // Registered after the store's parts the device uses exist, so it runs before they end.
    admin::AdviseCount(made->Id());
    admin::CountCalls(admin::Op::kGetProps);
    admin::FaultHits(0);
    state.exitHandler = std::atexit(&StopAtExit) == 0;
  }
  return made->Id();
}

// The platform library registers the provider as it loads.
const bool installed = (InstallDefaultDeviceProvider(), true);

}  // namespace

void SetDefaultDeviceOptions(const DeviceOptions& options) {
  DefaultState& state = TheDefault();
  DeviceLockHold hold(state.lock);
  state.options = options;
}

DeviceOptions DefaultDeviceOptions() {
  DefaultState& state = TheDefault();
  DeviceLockHold hold(state.lock);
  return state.options;
}

SimulatedDevice* DefaultDevice() {
  DefaultState& state = TheDefault();
  DeviceLockHold hold(state.lock);
  return state.device;
}

namespace {

// The device, no longer the default; the caller ends it outside the lock.
SimulatedDevice* TakeDefaultDevice() {
  DefaultState& state = TheDefault();
  DeviceLockHold hold(state.lock);
  SimulatedDevice* device = state.device;
  state.device = nullptr;
  return device;
}

}  // namespace

void StopDefaultDevice() {
  delete TakeDefaultDevice();
}

void RetireDefaultDevice() {
  SimulatedDevice* device = TakeDefaultDevice();
  if (device == nullptr) return;
  const admin::DeviceId id = device->Id();
  delete device;
  admin::DestroyDevice(id);
}

void InstallDefaultDeviceProvider() {
  admin::SetDefaultDeviceProvider(&ProvideDefaultDevice);
}

}  // namespace device
