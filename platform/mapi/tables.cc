#include "platform/mapi/tables.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/mapi/buffers.h"
#include "platform/mapi/call_log.h"
#include "platform/mapi/counted_object.h"
#include "platform/mapi/faults.h"
#include "platform/mapi/objects.h"

namespace mapi::detail {
namespace {

using admin::Op;

// Most tables read a handful of rows, often one, with a few columns: up to N values are kept
// in the object itself, more on the heap, so that such a table costs no allocation of its own.
template <typename T, std::size_t N>
class FewValues {
 public:
  FewValues() = default;
  FewValues(std::initializer_list<T> values) { Assign(values.begin(), values.size()); }
  void Assign(const T* values, std::size_t count) {
    if (count <= N) {
      heap_.clear();
      std::copy(values, values + count, few_.begin());
    } else {
      heap_.assign(values, values + count);
    }
    size_ = count;
  }
  void Add(T value) {
    if (size_ < N) {
      few_[size_++] = value;
      return;
    }
    if (size_ == N) heap_.assign(few_.begin(), few_.end());
    heap_.push_back(value);
    ++size_;
  }
  void Clear() {
    heap_.clear();
    size_ = 0;
  }
  const T* data() const { return size_ <= N ? few_.data() : heap_.data(); }
  std::size_t size() const { return size_; }
  T operator[](std::size_t i) const { return data()[i]; }

 private:
  std::array<T, N> few_;  // only the first size_ are ever read
  std::vector<T> heap_;
  std::size_t size_ = 0;
};

// What guards a table's own state (its columns and cursor). A table is read by one caller at a
// time, so taking it is one exchange; should two threads share a table, the second yields
// until the first is done.
class TableLock {
 public:
  void lock() {
    while (taken_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
  }
  void unlock() { taken_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> taken_{false};
};

// The rows a table handed out: a few looked through in place, more in a hash set.
class ReturnedRows {
 public:
  bool Contains(ObjectId row) const {
    if (many_) return many_->contains(row);
    const ObjectId* few = few_.data();
    return std::find(few, few + few_.size(), row) != few + few_.size();
  }
  void Add(ObjectId row) {
    if (many_) {
      many_->insert(row);
    } else if (few_.size() < kFew) {
      few_.Add(row);
    } else {
      many_ =
          std::make_unique<std::unordered_set<ObjectId>>(few_.data(), few_.data() + few_.size());
      many_->insert(row);
      few_.Clear();
    }
  }

 private:
  static constexpr std::size_t kFew = 8;
  FewValues<ObjectId, kFew> few_;
  std::unique_ptr<std::unordered_set<ObjectId>> many_;  // made once the few are full
};

// The columns before any SetColumns: their strings are UTF-16 only in a table opened with
// MAPI_UNICODE, 8-bit otherwise.
FewValues<ULONG, 8> DefaultColumns(TableKind kind, bool unicode) {
  const ULONG text = unicode ? PT_UNICODE : PT_STRING8;
  switch (kind) {
    case TableKind::kHierarchy:
      return {PR_ENTRYID, CHANGE_PROP_TYPE(PR_DISPLAY_NAME_W, text)};
    case TableKind::kContents:
      return {PR_ENTRYID, CHANGE_PROP_TYPE(PR_SUBJECT_W, text),
              CHANGE_PROP_TYPE(PR_MESSAGE_CLASS_W, text), PR_MSG_STATUS};
    case TableKind::kAttachments:
      return {PR_ATTACH_NUM, CHANGE_PROP_TYPE(PR_ATTACH_FILENAME_W, text), PR_ATTACH_SIZE};
  }
  return {};
}

const ChildList& RowsOf(const Node& node, TableKind kind) {
  switch (kind) {
    case TableKind::kHierarchy:
      return node.folders;
    case TableKind::kContents:
      return node.messages;
    case TableKind::kAttachments:
      break;
  }
  return node.attachments;
}

class Table final : public CountedObject<IMAPITable> {
 public:
  Table(TableKind kind, ObjectId owner, bool unicode)
      : kind_(kind), owner_(owner), unicode_(unicode), columns_(DefaultColumns(kind, unicode)) {}

  // A table is made and dropped for every read of a message's attachments: its memory comes
  // from the blocks the thread freed last.
  static void* operator new(std::size_t size) {
    void* memory = AllocateSmall(size);
    if (!memory) throw std::bad_alloc();
    return memory;
  }
  static void operator delete(void* memory, std::size_t size) { FreeSmall(memory, size); }

  HRESULT SetColumns(const SPropTagArray* columns, ULONG flags) override {
    CallScope call(Op::kSetColumns, owner_);
    call.Tags(columns);
    call.Flags(flags);
    if (!columns || columns->cValues == 0) return call.Return(MAPI_E_INVALID_PARAMETER);
    const CallVerdict verdict = CheckCall(Op::kSetColumns, owner_);
    if (verdict.verdict != Verdict::kProceed) return call.Return(verdict.result);
    std::lock_guard<TableLock> lock(mutex_);
    columns_.Assign(columns->aulPropTag, columns->cValues);
    return call.Return(S_OK);
  }

  HRESULT QueryRows(LONG rowCount, ULONG flags, SRowSet** rows) override {
    CallScope call(Op::kQueryRows, owner_);
    call.Flags(flags);
    call.Size(static_cast<ULONG>(rowCount));
    if (!rows || rowCount <= 0) {
      if (rows) *rows = nullptr;
      return call.Return(MAPI_E_INVALID_PARAMETER);
    }
    *rows = nullptr;
    const CallVerdict verdict = CheckCall(Op::kQueryRows, owner_);
    if (verdict.verdict != Verdict::kProceed) return call.Return(verdict.result);
    std::lock_guard<TableLock> tableLock(mutex_);
    queried_ = true;
    HRESULT result = S_OK;
    SRowSet* set = nullptr;
    // Failures are returned after the model's lock is left: the call log names the object,
    // which takes that lock again.
    std::optional<HRESULT> failure;
    {
      Model& model = TheModel();
      ModelReadLock lock(model.mutex);
      const Node* owner = model.Find(owner_);
      if (!owner) failure = MAPI_E_NOT_FOUND;
      const ChildList noRows;
      const ChildList& all = owner ? RowsOf(*owner, kind_) : noRows;
      // The next rows are the first not yet returned: a row removed behind the cursor moves
      // none of the unread ones past it, as a position would. Rows are only ever added at the
      // end of the list, so while the owner has lost none the rows already passed are still
      // the first ones, and the search resumes after them rather than reading the list from
      // the start each time.
      FewValues<ObjectId, 16> batch;
      const std::uint64_t removals = owner ? owner->removals : 0;
      std::size_t next = removals == removalsSeen_ && passed_ <= all.size() ? passed_ : 0;
      for (; next < all.size(); ++next) {
        if (batch.size() == static_cast<std::size_t>(rowCount)) break;
        if (!returned_.Contains(all[next])) batch.Add(all[next]);
      }
      const std::size_t count = batch.size();
      if (!failure && count == 0 && kind_ == TableKind::kHierarchy) failure = HierarchyEnd(owner_);
      if (!failure) {
        set = static_cast<SRowSet*>(
            AllocateRoot(CbSRowSet(count == 0 ? 1 : static_cast<ULONG>(count))));
        if (!set) failure = MAPI_E_NOT_ENOUGH_MEMORY;
      }
      for (std::size_t i = 0; !failure && i < count; ++i) {
        const Node* row = model.Find(batch[i]);
        bool errors = false;
        SPropValue* values = row ? BuildValuesLocked(model, *row, columns_.data(), columns_.size(),
                                                     unicode_, &errors)
                                 : nullptr;
        if (!values) {
          FreeProws(set);
          set = nullptr;
          failure = MAPI_E_NOT_ENOUGH_MEMORY;
          break;
        }
        set->aRow[i].cValues = static_cast<ULONG>(columns_.size());
        set->aRow[i].lpProps = values;
        set->cRows = static_cast<ULONG>(i + 1);
      }
      if (!failure) {
        for (std::size_t i = 0; i < count; ++i) returned_.Add(batch[i]);
        passed_ = next;
        removalsSeen_ = removals;
      }
    }
    if (failure) return call.Return(*failure);
    *rows = set;
    call.Done(set->cRows);
    return call.Return(result);
  }

  HRESULT GetRowCount(ULONG flags, ULONG* count) override {
    CallScope call(Op::kGetRowCount, owner_);
    call.Flags(flags);
    if (!count) return call.Return(MAPI_E_INVALID_PARAMETER);
    *count = 0;
    const CallVerdict verdict = CheckCall(Op::kGetRowCount, owner_);
    if (verdict.verdict != Verdict::kProceed) return call.Return(verdict.result);
    LONG total = 0;
    {
      Model& model = TheModel();
      ModelReadLock lock(model.mutex);
      const Node* owner = model.Find(owner_);
      if (!owner) return call.Return(MAPI_E_NOT_FOUND);
      total = static_cast<LONG>(RowsOf(*owner, kind_).size());
    }
    bool queried = false;
    {
      std::lock_guard<TableLock> lock(mutex_);
      queried = queried_;
    }
    if (queried) total += RowCountDelta(owner_);
    *count = static_cast<ULONG>(std::max<LONG>(total, 0));
    call.Done(*count);
    return call.Return(S_OK);
  }

 private:
  const TableKind kind_;
  const ObjectId owner_;
  const bool unicode_;  // opened with MAPI_UNICODE: untyped string columns answer as UTF-16
  TableLock mutex_;     // columns, cursor
  FewValues<ULONG, 8> columns_;
  ReturnedRows returned_;  // the cursor: rows already handed out
  // The first passed_ rows of the owner's list were all handed out when it had lost
  // removalsSeen_ children.
  std::size_t passed_ = 0;
  std::uint64_t removalsSeen_ = 0;
  bool queried_ = false;
};

}  // namespace

IMAPITable* CreateTable(TableKind kind, ObjectId owner, ULONG flags) {
  return new Table(kind, owner, (flags & MAPI_UNICODE) != 0);
}

}  // namespace mapi::detail
