// Marks the calling thread while it runs a listener's FilterCallback. A filter answers from the
// key and its listener's own state; the engine thread that asks it may hold RegistryMutex and
// StoreWriteMutex (the AdviseThread holds both), so an export that takes TransportLock or
// SendMutex from there would wait against the library's lock order and could hang for good.
// Those exports refuse instead: they ask InsideFilterCallback first.
#pragma once

namespace tarnmail {

class FilterCallScope {
 public:
  FilterCallScope() { ++Depth(); }
  ~FilterCallScope() { --Depth(); }
  FilterCallScope(const FilterCallScope&) = delete;
  FilterCallScope& operator=(const FilterCallScope&) = delete;

  static bool Inside() { return Depth() > 0; }

 private:
  static int& Depth() {
    thread_local int depth = 0;
    return depth;
  }
};

inline bool InsideFilterCallback() {
  return FilterCallScope::Inside();
}

}  // namespace tarnmail
