// Stand-in until the engine defines StopAndReleaseEngine; no engine is made before then.
#include "frame/engine_release.h"

namespace tarnmail {

void StopAndReleaseEngine(NotificationEngine* /*engine*/) {}

}  // namespace tarnmail
