// Marks the calling thread while it runs a listener's FilterCallback. A filter answers from the
// key and its listener's own state; the engine thread that asks it may hold RegistryMutex and
// StoreWriteMutex (the AdviseThread holds both), so a send from there would wait for
// SendMutex against every other sender's order and could hang for good. The sends refuse
// instead: they ask InsideFilterCallback first.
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
