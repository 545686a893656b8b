// The payload framed by markers in the first readable body of a message.
#pragma once

#include "content/payload_span.h"
#include "platform/mapi/mapi.h"
#include "platform/mapi/msg_status.h"

namespace tarnmail {

inline constexpr ULONG kMaxBodyTags = 5;
using BodyTagList = SizedPropTagArray<kMaxBodyTags>;

inline constexpr int kBodyStatusAttempts = 20;
inline constexpr DWORD kBodyStatusInterval = 100;

// The body tags to try, from the first of the bits raw MIME, plain, HTML that PR_MSG_STATUS
// has. The status is read up to 20 times, 100 ms apart, while it names none; then all five
// bodies are tried.
void ChooseBodyTags(IMessage* message, BodyTagList* tags);

// Reads the first body of the list that can be read and finds the framed payload in it,
// decoding quoted-printable only in raw MIME text. Only that body counts: a missing marker is
// a success without payload. E_OUTOFMEMORY ends the search at once; when no body can be read
// the last tag's result is returned. *span is always written; kind may be null.
HRESULT ExtractBodyPayload(IMessage* message, PayloadSpan* span, PayloadKind* kind);

}  // namespace tarnmail
