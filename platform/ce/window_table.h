// What the kernel and the message queues need from the window table (windows.cc). Internal
// to platform/ce; all of it under the kernel lock.
#pragma once

#include "platform/ce/messages.h"

namespace ce::internal {

// Destroys the windows a leaving thread owns.
void DestroyThreadWindows(DWORD owner);
// The owner thread id of a live window, 0 otherwise.
DWORD WindowOwner(HWND window);
// The procedure of a live window, null otherwise.
WNDPROC WindowProcedure(HWND window);

}  // namespace ce::internal
