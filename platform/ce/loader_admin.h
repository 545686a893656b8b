// Administration of the loader: code registers in-process modules by name (the device
// registers its system libraries). Names compare without regard to case, as on the device's
// file system; a name without an extension means "<name>.dll", and a directory part is ignored.
#pragma once

#include <map>

#include "platform/ce/types.h"

namespace ce::admin {

using ModuleExports = std::map<WORD, FARPROC>;

// Registers or replaces the module; modules already loaded keep the exports they had.
BOOL RegisterModule(const WCHAR* name, const ModuleExports& exports);
// Loaded handles stay valid until freed, and a load while one is held still finds the
// module; once every handle is freed, later loads of the name fail.
BOOL UnregisterModule(const WCHAR* name);
// How many LoadLibraryW calls on the module are not yet matched by FreeLibrary.
LONG ModuleLoadCount(const WCHAR* name);

}  // namespace ce::admin
