#include "content/property_stream.h"

#include <cstring>

#include "frame/allocation.h"
#include "store/store_ref.h"
#include "store/stream_transfer.h"

namespace tarnmail {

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
  // Counting what the stream delivered spares zeroing the whole buffer up front: after a
  // short stream only the part it left out is zeroed.
  ULONG delivered = 0;
  hr = ReadStreamAll(stream.get(), block, static_cast<ULONG>(length), &delivered);
  stream.Reset();  // done with before the buffer is given out or dropped
  if (FAILED(hr)) {
    DeleteArray(block);
    return hr;
  }
  // A stream shorter than it said leaves zeros behind, never what the heap held before.
  if (delivered < length) {
    std::memset(block + delivered, 0, static_cast<std::size_t>(length - delivered));
  }
  *buffer = block;
  *size = static_cast<ULONG>(length);
  return hr;
}

}  // namespace tarnmail
