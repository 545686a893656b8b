// The loader: registered modules by name, loaded ones reference-counted.
#include "platform/ce/loader.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ce/kernel.h"
#include "platform/ce/loader_admin.h"
#include "platform/ce/runtime.h"

// A module handle is this object's address. exports is a copy taken at load time, so later changes
// to the registration don't reach it.
struct ModuleObject {
  std::u16string name;  // normalised
  ce::admin::ModuleExports exports;
  LONG refs = 0;
};

namespace {

// lock guards both lists. They are independent: unregistering touches only registered, and freeing
// the last handle touches only loaded.
struct Loader {
  std::mutex lock;
  std::vector<std::pair<std::u16string, ce::admin::ModuleExports>> registered;
  std::vector<ModuleObject*> loaded;
};

// Allocated once and not deleted, so the loader still works for code that runs during process
// exit.
Loader& TheLoader() {
  static auto* loader = new Loader;
  return *loader;
}

// "\Windows\OSSVCS" and "ossvcs.dll" name the same module.
std::u16string Normalise(const WCHAR* name) {
  std::u16string s(name);
  auto slash = s.find_last_of(u"\\/");
  if (slash != std::u16string::npos) s.erase(0, slash + 1);
  for (WCHAR& c : s) c = WideFoldCase(c);
  // The dot is looked for after the directory is cut off, so "\v1.0\Foo" still becomes "foo.dll".
  // A name ending in a separator is empty by now and stays empty.
  if (!s.empty() && s.find(u'.') == std::u16string::npos) s += u".dll";
  return s;
}

ModuleObject* FindLoaded(Loader& l, const std::u16string& name) {
  for (ModuleObject* m : l.loaded) {
    if (m->name == name) return m;
  }
  return nullptr;
}

// Compares addresses without reading through module, so a handle that is already freed or was made
// up is refused instead of dereferenced. The caller holds the lock.
bool IsLoaded(Loader& l, HMODULE module) {
  return std::find(l.loaded.begin(), l.loaded.end(), module) != l.loaded.end();
}

}  // namespace

HMODULE LoadLibraryW(const WCHAR* name) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string key = Normalise(name);
  Loader& l = TheLoader();
  std::lock_guard<std::mutex> lock(l.lock);
  // Loaded modules are searched before registered ones. This is what keeps a module loadable after
  // UnregisterModule while some handle to it is still held.
  if (ModuleObject* m = FindLoaded(l, key)) {
    ++m->refs;
    return m;
  }
  for (auto& [registeredName, exports] : l.registered) {
    if (registeredName != key) continue;
    auto* m = new ModuleObject{key, exports, 1};
    l.loaded.push_back(m);
    return m;
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC GetProcAddressOrdinal(HMODULE module, WORD ordinal) {
  Loader& l = TheLoader();
  std::lock_guard<std::mutex> lock(l.lock);
  if (!IsLoaded(l, module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  auto it = module->exports.find(ordinal);
  // An ordinal registered with a null pointer counts as missing.
  if (it == module->exports.end() || !it->second) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return it->second;
}

BOOL FreeLibrary(HMODULE module) {
  Loader& l = TheLoader();
  std::lock_guard<std::mutex> lock(l.lock);
  if (!IsLoaded(l, module)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Two loads of one name give the same handle with refs 2. The first free leaves 1 and the module
  // usable, the second takes it off the list and deletes it.
  if (--module->refs == 0) {
    l.loaded.erase(std::find(l.loaded.begin(), l.loaded.end(), module));
    delete module;
  }
  return TRUE;
}

namespace ce::admin {

BOOL RegisterModule(const WCHAR* name, const ModuleExports& exports) {
  if (!name || !*name) return FALSE;
  std::u16string key = Normalise(name);
  Loader& l = TheLoader();
  std::lock_guard<std::mutex> lock(l.lock);
  for (auto& entry : l.registered) {
    // Keys are compared after normalising, so registering "Foo" and later "FOO.DLL" replaces one
    // entry rather than adding a second.
    if (entry.first == key) {
      entry.second = exports;
      return TRUE;
    }
  }
  l.registered.emplace_back(key, exports);
  return TRUE;
}

BOOL UnregisterModule(const WCHAR* name) {
  if (!name) return FALSE;
  std::u16string key = Normalise(name);
  Loader& l = TheLoader();
  std::lock_guard<std::mutex> lock(l.lock);
  auto& r = l.registered;
  auto it = std::find_if(r.begin(), r.end(), [&](auto& e) { return e.first == key; });
  if (it == r.end()) return FALSE;
  r.erase(it);
  return TRUE;
}

LONG ModuleLoadCount(const WCHAR* name) {
  if (!name) return 0;
  Loader& l = TheLoader();
  std::lock_guard<std::mutex> lock(l.lock);
  ModuleObject* m = FindLoaded(l, Normalise(name));
  return m ? m->refs : 0;
}

}  // namespace ce::admin
