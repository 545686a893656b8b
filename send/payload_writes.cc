/*
 * Puts outgoing content into a message, either streamed straight into the body or into an
 * attachment that has to be created first. CreatePayloadAttachment must therefore succeed before
 * its result goes to WriteAttachmentData. Each step keeps what it opens in a StoreRef, so early
 * returns release it, and submitting the message is left to the caller.
 */
#include "send/payload_writes.h"

#include "platform/mapi/tags.h"
#include "store/prop_access.h"
#include "store/store_ref.h"
#include "store/stream_transfer.h"

namespace tarnmail {

HRESULT WriteBodyPayload(IMessage* message, const void* data, ULONG byteCount) {
  if (message == nullptr) return E_FAIL;
  StoreRef<IStream> stream;
  const HRESULT opened =
      message->OpenProperty(PR_BODY_W, nullptr, STGM_WRITE, MAPI_MODIFY, stream.Receive());
  if (FAILED(opened) || !stream) return FailedWithoutObject(opened);
  // The length is in bytes, not characters: five UTF-16 units need a byteCount of 10.
  return WriteStreamAll(stream.get(), data, byteCount);
}

HRESULT CreatePayloadAttachment(IMessage* message, const WCHAR* fileName, IAttach** attachment) {
  *attachment = nullptr;
  if (message == nullptr) return E_FAIL;
  ULONG number = 0;
  StoreRef<IAttach> created;
  HRESULT hr = message->CreateAttach(nullptr, 0, &number, created.Receive());
  if (FAILED(hr) || !created) return FailedWithoutObject(hr);

  // The union member filled must match the tag's type: lpszW for the UTF-16 name, l for the 32-bit
  // method.
  SPropValue props[2] = {};
  props[0].ulPropTag = PR_ATTACH_FILENAME_W;
  props[0].Value.lpszW = const_cast<WCHAR*>(fileName);  // the store only reads it
  props[1].ulPropTag = PR_ATTACH_METHOD;
  props[1].Value.l = static_cast<LONG>(ATTACH_BY_VALUE);
  hr = WriteProps(created.get(), 2, props);
  // Detach hands the reference to the caller; if the properties fail, the StoreRef drops it and
  // the output stays null.
  if (SUCCEEDED(hr)) *attachment = created.Detach();
  return hr;
}

HRESULT WriteAttachmentData(IAttach* attachment, const void* data, ULONG byteCount) {
  if (attachment == nullptr) return E_FAIL;
  StoreRef<IStream> stream;
  const HRESULT hr = attachment->OpenProperty(PR_ATTACH_DATA_BIN, &IID_IStream, STGM_WRITE,
                                              MAPI_MODIFY, stream.Receive());
  if (FAILED(hr) || !stream) return FailedWithoutObject(hr);
  return WriteStreamAll(stream.get(), data, byteCount);
}

}  // namespace tarnmail
