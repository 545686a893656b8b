// The request that the device download the rest of a partly downloaded message: the status
// bits written on the message and on its first attachment. The device sees the request and
// completes the message; delivery (engine/delivery.h) parks the record meanwhile.
#pragma once

#include "platform/mapi/mapi.h"

namespace tarnmail {

// A message of this status still needs a request: none was made, or its attachments wait and
// were not asked for.
bool NeedsDownloadRequest(ULONG status);
// The message's request, then its first attachment's when it has one.
HRESULT RequestFullDownload(IMessage* message);
// One status read without retry; an incomplete message gets the request bit. *status is the
// value as it now stands, 0 when it could not be read (and then nothing is written).
HRESULT RequestMessageDownload(IMessage* message, ULONG* status);
// The first attachment, when neither requested nor complete, gets the request bit, and then the
// message messageStatus with the attachment-requested bit.
HRESULT RequestAttachmentDownload(IMessage* message, ULONG messageStatus);

}  // namespace tarnmail
