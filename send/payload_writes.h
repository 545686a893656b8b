// The payload of an outgoing message: the body text, or an attachment.
#pragma once

#include "platform/mapi/mapi.h"

namespace tarnmail {

// A send step whose store call succeeded without handing out its folder, message, attachment
// or stream has not done its work: passing the success on would report a message as sent
// that never left, or left without its payload. The send fails with E_FAIL instead, and the
// unsent message is removed like after any other failed step.
inline HRESULT FailedWithoutObject(HRESULT hr) {
  return FAILED(hr) ? hr : E_FAIL;
}

// Streams byteCount bytes of data unchanged into PR_BODY_W. A store that opens no stream
// fails the write with E_FAIL.
HRESULT WriteBodyPayload(IMessage* message, const void* data, ULONG byteCount);

// Makes an attachment by value named fileName. A store that makes no attachment fails it
// with E_FAIL.
HRESULT CreatePayloadAttachment(IMessage* message, const WCHAR* fileName, IAttach** attachment);
// Streams the data into the attachment's PR_ATTACH_DATA_BIN. A store that opens no stream
// fails it with E_FAIL.
HRESULT WriteAttachmentData(IAttach* attachment, const void* data, ULONG byteCount);

}  // namespace tarnmail
