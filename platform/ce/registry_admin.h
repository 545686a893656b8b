// Administration of the registry for tests and the simulated device: every key path is under
// HKEY_LOCAL_MACHINE, its parts separated by '\', compared without regard to case. Setting a
// value creates the key and its parents. Results are last-error codes.
#pragma once

#include "platform/ce/registry.h"  // the value types
#include "platform/ce/types.h"

namespace ce::admin {

LONG RegistrySetValue(const WCHAR* keyPath, const WCHAR* valueName, DWORD type, const void* data,
                      DWORD size);
LONG RegistrySetDword(const WCHAR* keyPath, const WCHAR* valueName, DWORD value);
// Stored as REG_SZ with its terminator.
LONG RegistrySetString(const WCHAR* keyPath, const WCHAR* valueName, const WCHAR* value);
LONG RegistryDeleteValue(const WCHAR* keyPath, const WCHAR* valueName);
// Deletes the key with its values and subkeys; open handles to it then read nothing.
LONG RegistryDeleteKey(const WCHAR* keyPath);
// Empties the whole registry.
void RegistryClear();

}  // namespace ce::admin
