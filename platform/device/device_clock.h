// The clock the device, the library and an application on the device run on: real time by
// default; virtual time (which advances only while every platform thread waits) for
// simulation runs that cover minutes of the library's timers in moments.
#pragma once

#include "platform/ce/types.h"

namespace device {

void UseVirtualClock(bool on);
bool VirtualClockInUse();

}  // namespace device
