#include "content/property_stream.h"

#include <cstring>

#include "frame/allocation.h"
#include "store/store_ref.h"
#include "store/stream_transfer.h"

namespace tarnmail {
namespace {

// Passes reads on to the property's stream and counts the bytes it delivered, so that after a
// short stream only the part it left out needs zeroing, not the whole buffer up front. Lives
// on the caller's stack for one ReadStreamAll.
class CountingStream final : public IStream {
 public:
  explicit CountingStream(IStream* stream) : stream_(stream) {}

  HRESULT QueryInterface(const IID&, void** object) override {
    if (object != nullptr) *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT Read(void* buffer, ULONG count, ULONG* read) override {
    ULONG got = 0;
    const HRESULT hr = stream_->Read(buffer, count, &got);
    if (read != nullptr) *read = got;
    if (SUCCEEDED(hr)) delivered_ += got < count ? got : count;
    return hr;
  }
  HRESULT Write(const void* buffer, ULONG count, ULONG* written) override {
    return stream_->Write(buffer, count, written);
  }
  HRESULT Commit(DWORD flags) override { return stream_->Commit(flags); }
  HRESULT Stat(STATSTG* stat, DWORD flags) override { return stream_->Stat(stat, flags); }

  ULONG delivered() const { return delivered_; }

 private:
  IStream* const stream_;
  ULONG delivered_ = 0;
};

}  // namespace

std::uint64_t PropertyBufferSize(std::uint64_t size) {
  return ((size + 1) & ~std::uint64_t{1}) + 2;
}

HRESULT ReadPropertyStream(IMAPIProp* object, ULONG tag, BYTE** buffer, ULONG* size) {
  if (buffer != nullptr) *buffer = nullptr;
  if (size != nullptr) *size = 0;
  if (object == nullptr || buffer == nullptr || size == nullptr) return E_POINTER;

  StoreRef<IStream> stream;
  HRESULT hr =
      object->OpenProperty(tag, &IID_IStream, 0, MAPI_MODIFY | MAPI_CREATE, stream.Receive());
  if (FAILED(hr) || !stream) return hr;
  STATSTG stat = {};
  hr = stream->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) return hr;
  const std::uint64_t length = stat.cbSize;
  if ((length >> 32) != 0 || length == 0 || length == 0xFFFFFFFFu) return E_FAIL;
  const std::uint64_t bytes = PropertyBufferSize(length);
  BYTE* block = NewArray<BYTE>(static_cast<std::size_t>(bytes));
  if (block == nullptr) return E_OUTOFMEMORY;
  // From the last data byte on, so the buffer ends in zeros whatever the stream delivers.
  std::memset(block + (length - 1), 0, static_cast<std::size_t>(bytes - (length - 1)));
  CountingStream counted(stream.get());
  hr = ReadStreamAll(&counted, block, static_cast<ULONG>(length));
  stream.Reset();  // done with before the buffer is given out or dropped
  if (FAILED(hr)) {
    DeleteArray(block);
    return hr;
  }
  // A stream shorter than it said leaves zeros behind, never what the heap held before.
  if (counted.delivered() < length) {
    std::memset(block + counted.delivered(), 0,
                static_cast<std::size_t>(length - counted.delivered()));
  }
  *buffer = block;
  *size = static_cast<ULONG>(length);
  return hr;
}

}  // namespace tarnmail
