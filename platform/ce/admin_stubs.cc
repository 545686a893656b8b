// Placeholder bodies until the registry and loader land.
#include "platform/ce/loader_admin.h"
#include "platform/ce/registry_admin.h"

namespace ce::admin {
// Every function here ignores its arguments, keeps no state and, where it returns a value, returns
// 0, which reads as ERROR_SUCCESS from the LONG registry calls but as FALSE from the BOOL module
// calls.
LONG RegistrySetValue(const WCHAR*, const WCHAR*, DWORD, const void*, DWORD) {
  return 0;
}
LONG RegistrySetDword(const WCHAR*, const WCHAR*, DWORD) {
  return 0;
}
LONG RegistrySetString(const WCHAR*, const WCHAR*, const WCHAR*) {
  return 0;
}
LONG RegistryDeleteValue(const WCHAR*, const WCHAR*) {
  return 0;
}
LONG RegistryDeleteKey(const WCHAR*) {
  return 0;
}
void RegistryClear() {}
BOOL RegisterModule(const WCHAR*, const ModuleExports&) {
  return 0;
}
BOOL UnregisterModule(const WCHAR*) {
  return 0;
}
LONG ModuleLoadCount(const WCHAR*) {
  return 0;
}
}  // namespace ce::admin
