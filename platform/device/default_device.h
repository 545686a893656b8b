// The device MAPILogonEx opens when the process set up no other: a SimulatedDevice made at
// the first logon from the options below and registered with the store as its default-device
// provider when the platform loads. Its services then run until StopDefaultDevice, or until
// the process exits (an exit handler stops them before the store's parts they use go away).
#pragma once

#include "platform/device/simulated_device.h"

namespace device {

// Read at the first logon; later changes apply to the next default device.
void SetDefaultDeviceOptions(const DeviceOptions& options);
DeviceOptions DefaultDeviceOptions();

// The running default device, or null. The pointer stays valid until StopDefaultDevice.
SimulatedDevice* DefaultDevice();
// Stops its services and forgets it; the store stays current, so the next logon finds the
// same store without services. Call while no logon runs.
void StopDefaultDevice();
// Stops the services and destroys the store too, so that the next logon makes a fresh
// default device (with the options then set). Call while no session is open.
void RetireDefaultDevice();
// Registers the provider again (after a test replaced it).
void InstallDefaultDeviceProvider();

}  // namespace device
