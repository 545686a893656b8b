#include "store/stream_transfer.h"

namespace tarnmail {

HRESULT WriteStreamAll(IStream* stream, const void* buffer, ULONG length) {
  if (stream == nullptr || (buffer == nullptr && length != 0)) return E_POINTER;
  const BYTE* bytes = static_cast<const BYTE*>(buffer);
  ULONG done = 0;
  do {
    ULONG written = 0;
    const HRESULT hr = stream->Write(bytes + done, length - done, &written);
    if (FAILED(hr)) return hr;
    if (written > length - done) written = length - done;
    done += written;
    // A stream that stops taking bytes must not be committed as if it held them all.
    if (written == 0 && done < length) return E_FAIL;
  } while (done < length);
  return stream->Commit(0);
}

HRESULT ReadStreamAll(IStream* stream, void* buffer, ULONG length, ULONG* delivered) {
  if (delivered != nullptr) *delivered = 0;
  if (stream == nullptr || (buffer == nullptr && length != 0)) return E_POINTER;
  BYTE* bytes = static_cast<BYTE*>(buffer);
  ULONG done = 0;
  HRESULT hr;
  do {
    ULONG read = 0;
    hr = stream->Read(bytes + done, length - done, &read);
    if (FAILED(hr)) break;
    if (read > length - done) read = length - done;
    done += read;
    if (read == 0) break;  // the end of a shorter stream
  } while (done < length);
  if (delivered != nullptr) *delivered = done;
  return hr;
}

}  // namespace tarnmail
