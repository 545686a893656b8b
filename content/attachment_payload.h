// The payload carried as the whole contents of the attachment "message.dat".
#pragma once

#include "content/payload_span.h"
#include "platform/mapi/mapi.h"
#include "platform/mapi/msg_status.h"

namespace tarnmail {

inline constexpr WCHAR PayloadAttachmentName[] = u"message.dat";

// What MarkPayloadForDownload sets on the message (0x04201000).
inline constexpr ULONG kMessageDownloadBits =
    kMsgStatusAttachmentsPending | kMsgStatusAttachmentRequested | MSGSTATUS_REMOTE_DOWNLOAD;

// TRUE when name is "message.dat" in any case: equal to it under the platform's case
// folding (WideCompareNoCase), without a call per character.
BOOL IsPayloadAttachmentName(const WCHAR* name);

// Only the first attachment is examined: its name must be "message.dat" (any case), else
// E_FAIL. Data that cannot be read (or is empty) marks the attachment and the message for
// download and the read's failure is returned. *span is always written (offset 0).
HRESULT ExtractAttachmentPayload(IMessage* message, PayloadSpan* span);

// Sets MSGSTATUS_REMOTE_DOWNLOAD on the attachment (clearing kMsgStatusAttachmentPending) and
// kMessageDownloadBits on the message. The first failing read or write is the result.
HRESULT MarkPayloadForDownload(IMessage* message, IAttach* attachment);

}  // namespace tarnmail
