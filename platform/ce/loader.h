// The loader: modules are in-process export tables registered by name (loader_admin.h);
// loading a name nobody registered fails as a missing library does.
#pragma once

#include "platform/ce/types.h"

HMODULE LoadLibraryW(const WCHAR* name);
// Resolves an export by ordinal; null (last error ERROR_PROC_NOT_FOUND) when it is missing.
FARPROC GetProcAddressOrdinal(HMODULE module, WORD ordinal);
BOOL FreeLibrary(HMODULE module);
