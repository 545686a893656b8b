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
  // No set, or a set without rows (the end of the table).
  bool empty() const noexcept { return rows_ == nullptr || rows_->cRows == 0; }

  // The out parameter of QueryRows; a set held before is freed first.
  SRowSet** Receive() noexcept {
    Reset();
    return &rows_;
  }
  SRowSet* Detach() noexcept {
    SRowSet* rows = rows_;
    rows_ = nullptr;
    return rows;
  }
  void Reset(SRowSet* adopted = nullptr) noexcept {
    SRowSet* old = rows_;
    rows_ = adopted;
    if (old != nullptr) FreeProws(old);
  }

 private:
  SRowSet* rows_ = nullptr;
};

}  // namespace tarnmail
