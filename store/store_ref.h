// One reference on a store interface (or any object counted through IUnknown): released when
// the holder goes, so that every path of a caller gives its references back.
#pragma once

#include "platform/ce/com.h"

namespace tarnmail {

template <typename Interface>
class StoreRef {
 public:
  StoreRef() noexcept = default;
  // Takes over a reference the caller owns.
  explicit StoreRef(Interface* adopted) noexcept : object_(adopted) {}
  StoreRef(StoreRef&& other) noexcept : object_(other.Detach()) {}
  StoreRef& operator=(StoreRef&& other) noexcept {
    if (this != &other) Reset(other.Detach());
    return *this;
  }
  StoreRef(const StoreRef&) = delete;
  StoreRef& operator=(const StoreRef&) = delete;
  ~StoreRef() { Reset(); }

  Interface* get() const noexcept { return object_; }
  Interface* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }

  // The out parameter of a store call that hands out a reference: whatever came back, also
  // with a failure, is the holder's. What it held before is released first.
  Interface** Receive() noexcept {
    Reset();
    return &object_;
  }
  // Hands the reference over to the caller, who releases it.
  Interface* Detach() noexcept {
    Interface* object = object_;
    object_ = nullptr;
    return object;
  }
  // Releases the reference now (where an order matters), or swaps in another one.
  void Reset(Interface* adopted = nullptr) noexcept {
    Interface* old = object_;
    object_ = adopted;
    if (old != nullptr) old->Release();
  }

 private:
  Interface* object_ = nullptr;
};

}  // namespace tarnmail
