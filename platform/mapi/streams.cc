#include "platform/mapi/streams.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "platform/mapi/call_log.h"
#include "platform/mapi/counted_object.h"
#include "platform/mapi/faults.h"
#include "platform/mapi/objects.h"

namespace mapi::detail {
namespace {

using admin::Op;

constexpr DWORD kStreamType = 2;

// memcpy in pieces below the size at which the C library moves bytes with a string
// instruction: on some processors that runs several times slower when the two addresses
// differ by an odd multiple of 16, as a run-time block's do (its header is 16 bytes), and a
// caller's read then costs more for where its buffer came from than for what it reads.
void CopyBytes(void* to, const void* from, std::size_t count) {
  constexpr std::size_t kPiece = 2048;
  auto* out = static_cast<BYTE*>(to);
  const auto* in = static_cast<const BYTE*>(from);
  while (count > kPiece) {
    std::memcpy(out, in, kPiece);
    out += kPiece;
    in += kPiece;
    count -= kPiece;
  }
  std::memcpy(out, in, count);
}

class PropertyStream final : public CountedObject<IStream> {
 public:
  PropertyStream(ObjectId node, ULONG tag, std::vector<BYTE> content, bool writable)
      : CountedObject(&IID_IStream),
        node_(node),
        tag_(tag),
        writable_(writable),
        content_(std::move(content)) {}

  HRESULT Read(void* buffer, ULONG count, ULONG* read) override {
    CallScope call(Op::kStreamRead, node_);
    call.Tag(tag_);
    call.Size(count);
    if (read) *read = 0;
    if (!buffer && count != 0) return call.Return(MAPI_E_INVALID_PARAMETER);
    const CallVerdict verdict = CheckCall(Op::kStreamRead, node_);
    if (verdict.verdict != Verdict::kProceed) return call.Return(verdict.result);
    if (!NodeExists()) return call.Return(MAPI_E_NOT_FOUND);
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t left = position_ < content_.size() ? content_.size() - position_ : 0;
    const std::size_t moved = StreamLimit(node_, tag_, std::min<std::size_t>(count, left));
    if (moved != 0) CopyBytes(buffer, content_.data() + position_, moved);
    position_ += moved;
    if (read) *read = static_cast<ULONG>(moved);
    call.Done(static_cast<ULONG>(moved));
    return call.Return(S_OK);
  }

  HRESULT Write(const void* buffer, ULONG count, ULONG* written) override {
    CallScope call(Op::kStreamWrite, node_);
    call.Tag(tag_);
    call.Size(count);
    if (written) *written = 0;
    if (!buffer && count != 0) return call.Return(MAPI_E_INVALID_PARAMETER);
    if (!writable_) return call.Return(MAPI_E_NO_ACCESS);
    const CallVerdict verdict = CheckCall(Op::kStreamWrite, node_);
    if (verdict.verdict != Verdict::kProceed) return call.Return(verdict.result);
    const std::size_t moved = StreamLimit(node_, tag_, count);
    std::lock_guard<std::mutex> lock(mutex_);
    if (content_.size() < position_ + moved) content_.resize(position_ + moved);
    if (moved != 0) std::memcpy(content_.data() + position_, buffer, moved);
    if (!WriteThrough()) return call.Return(MAPI_E_NOT_FOUND);
    position_ += moved;
    if (written) *written = static_cast<ULONG>(moved);
    call.Done(static_cast<ULONG>(moved));
    return call.Return(S_OK);
  }

  HRESULT Commit(DWORD flags) override {
    CallScope call(Op::kStreamCommit, node_);
    call.Tag(tag_);
    call.Flags(flags);
    const CallVerdict verdict = CheckCall(Op::kStreamCommit, node_);
    if (verdict.verdict != Verdict::kProceed) return call.Return(verdict.result);
    std::lock_guard<std::mutex> lock(mutex_);
    // Writes are already in the store; a writer's commit also makes an empty property exist.
    const bool present = writable_ ? WriteThrough() : NodeExists();
    return call.Return(present ? S_OK : MAPI_E_NOT_FOUND);
  }

  HRESULT Stat(STATSTG* stat, DWORD flags) override {
    CallScope call(Op::kStreamStat, node_);
    call.Tag(tag_);
    call.Flags(flags);
    if (!stat) return call.Return(MAPI_E_INVALID_PARAMETER);
    const CallVerdict verdict = CheckCall(Op::kStreamStat, node_);
    if (verdict.verdict != Verdict::kProceed) return call.Return(verdict.result);
    if (!NodeExists()) return call.Return(MAPI_E_NOT_FOUND);
    std::lock_guard<std::mutex> lock(mutex_);
    // No name is ever handed out, so the caller has nothing to free.
    stat->pwcsName = nullptr;
    stat->type = kStreamType;
    stat->cbSize = content_.size();
    call.Done(static_cast<ULONG>(content_.size()));
    return call.Return(S_OK);
  }

 private:
  bool NodeExists() const {
    Model& model = TheModel();
    ModelReadLock lock(model.mutex);
    return model.Find(node_) != nullptr;
  }

  // Stores the whole content as the property; false when the object is gone.
  bool WriteThrough() {
    admin::Prop prop = PropFromStreamBytes(tag_, content_);
    Model& model = TheModel();
    ModelWriteLock lock(model.mutex);
    Node* node = model.Find(node_);
    if (!node) return false;
    model.StoreProp(*node, std::move(prop));
    return true;
  }

  const ObjectId node_;
  const ULONG tag_;
  const bool writable_;
  std::mutex mutex_;  // content and position
  std::vector<BYTE> content_;
  std::size_t position_ = 0;
};

}  // namespace

IStream* CreatePropertyStream(ObjectId node, ULONG tag, std::vector<BYTE> content, bool writable) {
  return new PropertyStream(node, tag, std::move(content), writable);
}

}  // namespace mapi::detail
