// Store writes, each made under StoreWriteMutex.
#pragma once

#include "platform/mapi/mapi.h"

namespace tarnmail {

HRESULT CreateMessageLocked(IMAPIFolder* folder, IMessage** message);
HRESULT ModifyRecipientsLocked(IMessage* message, const ADRLIST* recipients);
HRESULT SubmitMessageLocked(IMessage* message);

// Removes one message from a folder the caller holds open: for good (hard) or by a move into
// the Wastebasket. A message already gone (MAPI_E_NOT_FOUND) counts as removed. Without a
// wastebasket nothing moves and the lookup's non-negative result is returned. E_FAIL for a
// null folder or an empty id. The id bytes are not copied.
HRESULT DeleteMessageById(IMAPIFolder* folder, const BYTE* entryId, ULONG entryIdSize, bool hard);
// The same with a PR_ENTRYID value; E_FAIL for a null value.
HRESULT DeleteMessageById(IMAPIFolder* folder, const SPropValue* entryId, bool hard);

}  // namespace tarnmail
