// The payload of a received transport message: the attachment "message.dat" when the message
// has attachments, else the framed range of its first readable body.
#pragma once

#include "content/payload_span.h"
#include "platform/mapi/mapi.h"

namespace tarnmail {

// Both outs are written on every path (no payload: null buffer, 0, 0). A success with a null
// buffer means there is nothing to deliver. The caller frees a non-null buffer with
// DeleteArray.
HRESULT ExtractPayload(IMessage* message, PayloadSpan* span, PayloadKind* kind);

}  // namespace tarnmail
