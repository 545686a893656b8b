#include "content/property_stream.h"

#include <cstring>

#include "frame/allocation.h"
#include "store/stream_transfer.h"

namespace tarnmail {

std::uint64_t PropertyBufferSize(std::uint64_t size) {
  return ((size + 1) & ~std::uint64_t{1}) + 2;
}

HRESULT ReadPropertyStream(IMAPIProp* object, ULONG tag, BYTE** buffer, ULONG* size) {
  if (buffer != nullptr) *buffer = nullptr;
  if (size != nullptr) *size = 0;
  if (object == nullptr || buffer == nullptr || size == nullptr) return E_POINTER;

  IStream* stream = nullptr;
  HRESULT hr = object->OpenProperty(tag, &IID_IStream, 0, MAPI_MODIFY | MAPI_CREATE, &stream);
  if (FAILED(hr) || stream == nullptr) {
    if (stream != nullptr) stream->Release();
    return hr;
  }
  STATSTG stat = {};
  hr = stream->Stat(&stat, STATFLAG_NONAME);
  if (FAILED(hr)) {
    stream->Release();
    return hr;
  }
  const std::uint64_t length = stat.cbSize;
  if ((length >> 32) != 0 || length == 0 || length == 0xFFFFFFFFu) {
    stream->Release();
    return E_FAIL;
  }
  const std::uint64_t bytes = PropertyBufferSize(length);
  BYTE* block = NewArray<BYTE>(static_cast<std::size_t>(bytes));
  if (block == nullptr) {
    stream->Release();
    return E_OUTOFMEMORY;
  }
  // All of it: a stream shorter than it said then leaves zeros behind, never what the heap
  // held before, and the buffer still ends in zeros.
  std::memset(block, 0, static_cast<std::size_t>(bytes));
  hr = ReadStreamAll(stream, block, static_cast<ULONG>(length));
  stream->Release();
  if (FAILED(hr)) {
    DeleteArray(block);
    return hr;
  }
  *buffer = block;
  *size = static_cast<ULONG>(length);
  return hr;
}

}  // namespace tarnmail
