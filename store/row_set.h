// The rows a table read handed out: freed with FreeProws when the holder goes, whatever the
// read answered.
#pragma once

#include "platform/mapi/mapi.h"

namespace tarnmail {

class RowSet {
 public:
  RowSet() noexcept = default;
  RowSet(RowSet&& other) noexcept : rows_(other.Detach()) {}
  RowSet& operator=(RowSet&& other) noexcept {
    if (this != &other) Reset(other.Detach());
    return *this;
  }
  RowSet(const RowSet&) = delete;
  RowSet& operator=(const RowSet&) = delete;
  ~RowSet() { Reset(); }

  SRowSet* get() const noexcept { return rows_; }
  SRowSet* operator->() const noexcept { return rows_; }
  explicit operator bool() const noexcept { return rows_ != nullptr; }

  // The out parameter of QueryRows; a set held before is freed first.
  SRowSet** Receive() noexcept {
    Reset();
    return &rows_;
  }
  // Hands the set over to the caller, who frees it.
  SRowSet* Detach() noexcept {
    SRowSet* rows = rows_;
    rows_ = nullptr;
    return rows;
  }
  // Frees the set now (where an order matters), or takes over another one.
  void Reset(SRowSet* adopted = nullptr) noexcept {
    SRowSet* old = rows_;
    rows_ = adopted;
    if (old != nullptr) FreeProws(old);
  }

 private:
  SRowSet* rows_ = nullptr;
};

}  // namespace tarnmail
