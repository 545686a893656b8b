// The payload of an outgoing message: the body text, or an attachment.
#pragma once

#include "platform/mapi/mapi.h"

namespace tarnmail {

// Streams byteCount bytes of data unchanged into PR_BODY_W. A store that opens no stream
// leaves the message without a body and its success is returned.
HRESULT WriteBodyPayload(IMessage* message, const void* data, ULONG byteCount);

// Makes an attachment by value named fileName and streams the data into its
// PR_ATTACH_DATA_BIN. A store that makes no attachment or opens no stream passes its success
// on.
HRESULT WriteAttachmentPayload(IMessage* message, const void* data, ULONG byteCount,
                               const WCHAR* fileName);

}  // namespace tarnmail
