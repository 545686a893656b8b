// The scope helpers of the test controls; the controls live with the state they control.
#include "platform/ce/testing.h"

namespace ce::testing {

VirtualClockScope::VirtualClockScope() : previous_(VirtualClockInUse()) {
  UseVirtualClock(true);
}
VirtualClockScope::~VirtualClockScope() {
  UseVirtualClock(previous_);
}

}  // namespace ce::testing
