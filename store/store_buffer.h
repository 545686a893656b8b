// A block the store allocated (a value array, a tag array, an allocated list): freed with
// MAPIFreeBuffer when the holder goes, whatever the call that filled it answered.
#pragma once

#include "platform/mapi/mapi.h"

namespace tarnmail {

template <typename T = SPropValue>
class StoreBuffer {
 public:
  StoreBuffer() noexcept = default;
  // Takes over a block the caller owns.
  explicit StoreBuffer(T* adopted) noexcept : block_(adopted) {}
  StoreBuffer(StoreBuffer&& other) noexcept : block_(other.Detach()) {}
  StoreBuffer& operator=(StoreBuffer&& other) noexcept {
    if (this != &other) Reset(other.Detach());
    return *this;
  }
  StoreBuffer(const StoreBuffer&) = delete;
  StoreBuffer& operator=(const StoreBuffer&) = delete;
  ~StoreBuffer() { Reset(); }

  T* get() const noexcept { return block_; }
  T* operator->() const noexcept { return block_; }
  T& operator[](ULONG index) const noexcept { return block_[index]; }
  explicit operator bool() const noexcept { return block_ != nullptr; }

  // The out parameter of a store call that hands out a block; what it held before is freed
  // first.
  T** Receive() noexcept {
    Reset();
    return &block_;
  }
  // Hands the block over to the caller, who frees it.
  T* Detach() noexcept {
    T* block = block_;
    block_ = nullptr;
    return block;
  }
  // Frees the block now (where an order matters), or takes over another one.
  void Reset(T* adopted = nullptr) noexcept {
    T* old = block_;
    block_ = adopted;
    if (old != nullptr) MAPIFreeBuffer(old);
  }

 private:
  T* block_ = nullptr;
};

}  // namespace tarnmail
