#include "send/payload_writes.h"

#include "platform/mapi/tags.h"
#include "store/prop_access.h"
#include "store/stream_transfer.h"

namespace tarnmail {

HRESULT WriteBodyPayload(IMessage* message, const void* data, ULONG byteCount) {
  if (message == nullptr) return E_FAIL;
  IStream* stream = nullptr;
  const HRESULT opened =
      message->OpenProperty(PR_BODY_W, nullptr, STGM_WRITE, MAPI_MODIFY, &stream);
  if (FAILED(opened) || stream == nullptr) {
    if (stream != nullptr) stream->Release();
    return FailedWithoutObject(opened);
  }
  const HRESULT hr = WriteStreamAll(stream, data, byteCount);
  stream->Release();
  return hr;
}

HRESULT WriteAttachmentPayload(IMessage* message, const void* data, ULONG byteCount,
                               const WCHAR* fileName) {
  if (message == nullptr) return E_FAIL;
  ULONG number = 0;
  IAttach* attachment = nullptr;
  HRESULT hr = message->CreateAttach(nullptr, 0, &number, &attachment);
  if (FAILED(hr) || attachment == nullptr) {
    if (attachment != nullptr) attachment->Release();
    return FailedWithoutObject(hr);
  }

  SPropValue props[2] = {};
  props[0].ulPropTag = PR_ATTACH_FILENAME_W;
  props[0].Value.lpszW = const_cast<WCHAR*>(fileName);  // the store only reads it
  props[1].ulPropTag = PR_ATTACH_METHOD;
  props[1].Value.l = static_cast<LONG>(ATTACH_BY_VALUE);
  hr = WriteProps(attachment, 2, props);
  if (FAILED(hr)) {
    attachment->Release();
    return hr;
  }

  IStream* stream = nullptr;
  hr = attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE, MAPI_MODIFY, &stream);
  if (FAILED(hr) || stream == nullptr) {
    if (stream != nullptr) stream->Release();
    attachment->Release();
    return FailedWithoutObject(hr);
  }
  hr = WriteStreamAll(stream, data, byteCount);
  stream->Release();
  attachment->Release();
  return hr;
}

}  // namespace tarnmail
