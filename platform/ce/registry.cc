// The registry: one tree under HKEY_LOCAL_MACHINE, keys and value names compared without
// regard to case. A handle remembers its key's path; when the key is deleted the handle
// reads ERROR_KEY_DELETED.
#include "platform/ce/registry.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/ce/registry_admin.h"
#include "platform/ce/runtime.h"

// Holding a path instead of a pointer to the Key means deleting the key cannot leave the handle
// dangling. If the same path is created again, the handle works again.
struct RegistryKeyObject {
  std::u16string path;  // normalised; empty for the root
};

namespace {

// The bytes are kept as they were set; type is stored beside them and never checked against their
// length.
struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Key {
  std::map<std::u16string, Value> values;  // by folded name
};

// lock guards both containers. open holds the handles given out and not yet closed, and is how a
// handle is checked before it is read.
struct Registry {
  std::mutex lock;
  std::map<std::u16string, Key> keys;  // by normalised path; the root is ""
  std::set<HKEY> open;
};

RegistryKeyObject rootKey;

Registry& TheRegistry() {
  static auto* registry = new Registry;
  return *registry;
}

// Null folds to the empty string, so a null value name and an empty one address the same value.
std::u16string Fold(const WCHAR* s) {
  std::u16string result(s ? s : u"");
  for (WCHAR& c : result) c = WideFoldCase(c);
  return result;
}

// Folded parts joined by single separators, no leading or trailing one.
std::u16string NormalisePath(const WCHAR* path) {
  std::u16string result;
  for (WCHAR c : Fold(path)) {
    if (c == u'\\') {
      // A separator is added only after some other character, which drops leading and repeated
      // ones: "\Soft\\Apps" becomes "soft\apps". At most one can then remain at the end, and it is
      // removed below.
      if (!result.empty() && result.back() != u'\\') result += c;
    } else {
      result += c;
    }
  }
  if (!result.empty() && result.back() == u'\\') result.pop_back();
  return result;
}

std::u16string Join(const std::u16string& a, const std::u16string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + u"\\" + b;
}

// The root always exists, even while keys has no entry for it. An entry under "" appears only once
// a value is set directly on the root.
bool Exists(Registry& r, const std::u16string& path) {
  return path.empty() || r.keys.count(path);
}

// The key of path with every parent, created as needed.
Key& MakeKey(Registry& r, const std::u16string& path) {
  // For "a\b\c" the loop touches "a" and "a\b", and the return touches "a\b\c". Indexing the map
  // creates a missing key and leaves an existing one with its values.
  for (std::size_t at = path.find(u'\\'); at != std::u16string::npos;
       at = path.find(u'\\', at + 1)) {
    r.keys[path.substr(0, at)];
  }
  return r.keys[path];
}

// Looks the handle up by address only. It has to pass before key->path is read, since a closed
// handle's object is deleted.
bool ValidKey(Registry& r, HKEY key) {
  return key == HKEY_LOCAL_MACHINE || r.open.count(key);
}

}  // namespace

// The root handle is not in open and has an empty path, so joining a subkey to it gives the
// subkey's path unchanged.
const HKEY HKEY_LOCAL_MACHINE = &rootKey;

LONG RegOpenKeyExW(HKEY root, const WCHAR* subKey, DWORD options, DWORD, HKEY* result) {
  if (!result) return ERROR_INVALID_PARAMETER;
  *result = nullptr;
  if (options != 0) return ERROR_INVALID_PARAMETER;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.lock);
  if (!ValidKey(r, root)) return ERROR_INVALID_HANDLE;
  // The parent is tested separately so that a deleted parent gives ERROR_KEY_DELETED, while a
  // missing child gives ERROR_FILE_NOT_FOUND.
  if (!Exists(r, root->path)) return ERROR_KEY_DELETED;
  // A null or empty subKey yields the parent's own path, so the result is a second handle to the
  // same key that needs its own RegCloseKey.
  std::u16string path = Join(root->path, NormalisePath(subKey));
  if (!Exists(r, path)) return ERROR_FILE_NOT_FOUND;
  auto* key = new RegistryKeyObject{path};
  r.open.insert(key);
  *result = key;
  return ERROR_SUCCESS;
}

LONG RegQueryValueExW(HKEY key, const WCHAR* valueName, DWORD* reserved, DWORD* type, BYTE* data,
                      DWORD* size) {
  if (reserved || (data && !size)) return ERROR_INVALID_PARAMETER;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.lock);
  if (!ValidKey(r, key)) return ERROR_INVALID_HANDLE;
  auto k = r.keys.find(key->path);
  // A root without an entry is simply a key with no values yet; for another path the missing entry
  // means the key was deleted after it was opened.
  if (k == r.keys.end()) return key->path.empty() ? ERROR_FILE_NOT_FOUND : ERROR_KEY_DELETED;
  auto v = k->second.values.find(Fold(valueName));
  if (v == k->second.values.end()) return ERROR_FILE_NOT_FOUND;
  const Value& value = v->second;
  auto length = static_cast<DWORD>(value.data.size());
  if (type) *type = value.type;
  if (!size) return ERROR_SUCCESS;
  // The capacity is read before *size is overwritten with the real length. With a 10-byte value
  // and *size 4, the caller gets ERROR_MORE_DATA and *size 10, and can retry with a big enough
  // buffer.
  DWORD capacity = *size;
  *size = length;
  if (!data) return ERROR_SUCCESS;
  if (capacity < length) return ERROR_MORE_DATA;  // the buffer is left untouched
  // An empty value is skipped because the vector's data pointer may then be null, which memcpy
  // doesn't allow even for zero bytes.
  if (length) std::memcpy(data, value.data.data(), length);
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) {
  if (key == HKEY_LOCAL_MACHINE) return ERROR_SUCCESS;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.lock);
  // The handle leaves the set before it is deleted, so a second close finds nothing and returns
  // ERROR_INVALID_HANDLE without touching the freed object.
  if (!r.open.erase(key)) return ERROR_INVALID_HANDLE;
  delete key;
  return ERROR_SUCCESS;
}

namespace ce::admin {

LONG RegistrySetValue(const WCHAR* keyPath, const WCHAR* valueName, DWORD type, const void* data,
                      DWORD size) {
  if (!keyPath || (!data && size > 0)) return ERROR_INVALID_PARAMETER;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.lock);
  Value& value = MakeKey(r, NormalisePath(keyPath)).values[Fold(valueName)];
  value.type = type;
  const auto* bytes = static_cast<const BYTE*>(data);
  // Replaces the old bytes completely. Null data with size 0 is allowed and leaves an empty value.
  value.data.assign(bytes, bytes + size);
  return ERROR_SUCCESS;
}

LONG RegistrySetDword(const WCHAR* keyPath, const WCHAR* valueName, DWORD value) {
  return RegistrySetValue(keyPath, valueName, REG_DWORD, &value, sizeof value);
}

LONG RegistrySetString(const WCHAR* keyPath, const WCHAR* valueName, const WCHAR* value) {
  if (!value) return ERROR_INVALID_PARAMETER;
  // The length is in bytes and includes the terminator: "ab" is stored as (2 + 1) * 2 = 6 bytes.
  auto bytes = static_cast<DWORD>((WideLength(value) + 1) * sizeof(WCHAR));
  return RegistrySetValue(keyPath, valueName, REG_SZ, value, bytes);
}

LONG RegistryDeleteValue(const WCHAR* keyPath, const WCHAR* valueName) {
  if (!keyPath) return ERROR_INVALID_PARAMETER;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.lock);
  auto k = r.keys.find(NormalisePath(keyPath));
  // A missing key and a missing value give the same code. The key stays even when its last value
  // goes.
  if (k == r.keys.end() || !k->second.values.erase(Fold(valueName))) return ERROR_FILE_NOT_FOUND;
  return ERROR_SUCCESS;
}

LONG RegistryDeleteKey(const WCHAR* keyPath) {
  if (!keyPath) return ERROR_INVALID_PARAMETER;
  std::u16string path = NormalisePath(keyPath);
  if (path.empty()) return ERROR_INVALID_PARAMETER;  // the root itself stays
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.lock);
  if (!r.keys.erase(path)) return ERROR_FILE_NOT_FOUND;
  std::u16string prefix = path + u"\\";
  // The map is sorted, so the subkeys form one run starting at the prefix. The separator in the
  // prefix keeps siblings out: deleting "soft" removes "soft\apps" but not "software".
  for (auto it = r.keys.lower_bound(prefix);
       it != r.keys.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    it = r.keys.erase(it);
  }
  return ERROR_SUCCESS;
}

// Open handles are not closed by this. They still need RegCloseKey, and until their key exists
// again they read as deleted.
void RegistryClear() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.lock);
  r.keys.clear();
}

}  // namespace ce::admin
