/*
 * Picks the body properties to read from the message status, reads them in order until one yields
 * a buffer, and searches that buffer alone for the framed payload. ExtractBodyPayload owns the
 * buffer until a payload is found; then it leaves in the span.
 */
#include "content/body_payload.h"

#include "content/framed_payload.h"
#include "content/property_stream.h"
#include "frame/allocation.h"
#include "platform/ce/kernel.h"
#include "platform/mapi/msg_status.h"
#include "platform/mapi/tags.h"
#include "store/prop_access.h"
#include "store/store_buffer.h"

namespace tarnmail {
namespace {

// Callers keep within the five slots: a status adds at most two tags, and the fallback's five go
// only into an empty list.
void Append(BodyTagList* tags, ULONG tag) {
  tags->aulPropTag[tags->cValues++] = tag;
}

// The first matching bit wins: a status with both the raw MIME and HTML bits lists PR_CE_MIME_TEXT
// alone.
void AppendForStatus(BodyTagList* tags, ULONG status) {
  if ((status & kMsgStatusRawMime) != 0) {
    Append(tags, PR_CE_MIME_TEXT);
  } else if ((status & kMsgStatusPlainBody) != 0) {
    Append(tags, PR_BODY_A);
    Append(tags, PR_BODY_W);
  } else if ((status & kMsgStatusHtmlBody) != 0) {
    Append(tags, PR_BODY_HTML_A);
    Append(tags, PR_BODY_HTML_W);
  }
}

PayloadKind KindOf(ULONG tag) {
  PayloadKind kind = 0;
  if (tag == PR_BODY_W || tag == PR_BODY_HTML_W) kind |= kPayloadWide;
  if (tag == PR_BODY_HTML_A || tag == PR_BODY_HTML_W) kind |= kPayloadHtml;
  return kind;
}

}  // namespace

void ChooseBodyTags(IMessage* message, BodyTagList* tags) {
  tags->cValues = 0;
  // A failed read counts as a status without bodies. Each of the 20 attempts ends in a 100 ms
  // sleep, so the caller can be held for about 2 seconds before the fallback.
  for (int attempt = 0; attempt < kBodyStatusAttempts; ++attempt) {
    {
      StoreBuffer<> status;
      if (SUCCEEDED(ReadProp(message, PR_MSG_STATUS, status.Receive())) && status) {
        AppendForStatus(tags, static_cast<ULONG>(status->Value.l));
      }
    }
    if (tags->cValues != 0) return;
    // The device may still be writing the message: a status without bodies is asked again.
    Sleep(kBodyStatusInterval);
  }
  for (ULONG tag : {PR_BODY_A, PR_CE_MIME_TEXT, PR_BODY_HTML_A, PR_BODY_W, PR_BODY_HTML_W}) {
    Append(tags, tag);
  }
}

HRESULT ExtractBodyPayload(IMessage* message, PayloadSpan* span, PayloadKind* kind) {
  if (kind != nullptr) *kind = 0;
  if (span == nullptr) return E_POINTER;
  *span = PayloadSpan{nullptr, 0, 0};
  if (message == nullptr) return E_FAIL;

  BodyTagList tags = {};
  ChooseBodyTags(message, &tags);
  HRESULT hr = S_OK;
  BYTE* buffer = nullptr;
  ULONG size = 0;
  ULONG tag = 0;
  for (ULONG i = 0; i < tags.cValues; ++i) {
    hr = ReadPropertyStream(message, tags.aulPropTag[i], &buffer, &size);
    // A success without a buffer moves on to the next tag, as a failure does.
    if (SUCCEEDED(hr) && buffer != nullptr) {
      tag = tags.aulPropTag[i];
      break;
    }
    if (hr == E_OUTOFMEMORY) return hr;
  }
  if (buffer == nullptr) return hr;

  const PayloadKind found = KindOf(tag);
  if (kind != nullptr) *kind = found;
  ULONG offset = 0;
  // The buffer ends in zeros on an even offset: it is a terminated 8-bit and UTF-16 text, and
  // its size is known, so the searches may scan whole blocks up to its end.
  const std::size_t bytes = static_cast<std::size_t>(PropertyBufferSize(size));
  // Both searches report bytes: a wide start marker at unit 10 gives offset 20.
  const ULONG length =
      (found & kPayloadWide) != 0
          ? FindFramedPayloadWideSized(reinterpret_cast<const WCHAR*>(buffer), bytes / 2, &offset)
          : FindFramedPayloadSized(buffer, bytes, &offset, tag == PR_CE_MIME_TEXT ? TRUE : FALSE);
  // No payload leaves the span empty, so the buffer has to be freed here; kind still names the
  // body that was searched.
  if (length == 0) {
    DeleteArray(buffer);
    return hr;
  }
  *span = PayloadSpan{buffer, offset, length};
  return hr;
}

}  // namespace tarnmail
