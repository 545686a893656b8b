#include "content/payload_extraction.h"

#include "content/attachment_payload.h"
#include "content/body_payload.h"
#include "store/prop_access.h"

namespace tarnmail {

HRESULT ExtractPayload(IMessage* message, PayloadSpan* span, PayloadKind* kind) {
  if (span != nullptr) *span = PayloadSpan{nullptr, 0, 0};
  if (kind != nullptr) *kind = 0;
  if (span == nullptr || kind == nullptr) return E_POINTER;
  if (message == nullptr) return E_FAIL;
  // A message with attachments carries its payload there; the body is then not looked at.
  if (HasAttachment(message)) {
    *kind = kPayloadAttachment;
    return ExtractAttachmentPayload(message, span);
  }
  return ExtractBodyPayload(message, span, kind);
}

}  // namespace tarnmail
