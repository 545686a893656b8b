// The recipient list of an outgoing message.
#pragma once

#include "platform/mapi/mapi.h"

namespace tarnmail {

// Adds one MAPI_TO recipient of address type "SMTP" per ";"-separated entry of recipients.
// Blanks (U+0020) in front of an entry are skipped; anything else, tabs and trailing blanks
// included, is part of the address, and an entry may be empty. The whole list lives in one
// MAPIAllocateBuffer block. E_FAIL without a message or text, E_OUTOFMEMORY when the block
// cannot be had, else the result of ModifyRecipients.
HRESULT AddRecipients(IMessage* message, const WCHAR* recipients);

}  // namespace tarnmail
