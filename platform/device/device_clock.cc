/*
 * Forwards both calls to the platform's testing interface and keeps no state.
 */
#include "platform/device/device_clock.h"

#include "platform/ce/testing.h"

namespace device {

void UseVirtualClock(bool on) {
  ce::testing::UseVirtualClock(on);
}

bool VirtualClockInUse() {
  return ce::testing::VirtualClockInUse();
}

}  // namespace device
