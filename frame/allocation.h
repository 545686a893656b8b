// The library's non-throwing allocations. Every object, text and buffer the library makes
// goes through the run-time's hooked allocator, so tests can fail any one of them.
#pragma once

#include <new>
#include <utility>

#include "platform/ce/runtime.h"

namespace tarnmail {

template <typename T, typename... Args>
T* NewObject(Args&&... args) {
  void* block = RuntimeAllocate(sizeof(T));
  if (block == nullptr) return nullptr;
  return new (block) T(std::forward<Args>(args)...);
}

template <typename T>
void DeleteObject(T* object) {
  if (object == nullptr) return;
  object->~T();
  RuntimeFree(object);
}

// Arrays of trivially destructible elements (texts, payload buffers, slot arrays).
template <typename T>
T* NewArray(std::size_t count) {
  if (count > static_cast<std::size_t>(-1) / sizeof(T)) return nullptr;
  return static_cast<T*>(RuntimeAllocate(count * sizeof(T)));
}

template <typename T>
void DeleteArray(T* array) {
  RuntimeFree(array);
}

}  // namespace tarnmail
