// Removal of consumed messages (for good, or by a move into the Wastebasket) and the deleted
// state a DeliveryCallback can ask for. The exports DeleteMessageFromStore (here) and IsDeleted
// (engine/incoming_message.cc, beside the record it reads) are declared in the public header.
#pragma once

#include "platform/mapi/mapi.h"

namespace tarnmail {

// The deletion behind DeleteMessageFromStore, for internal callers with a plain boolean and
// a session of their own: marks the message "Wavepost:PermanentDelete" = TRUE (when that tag
// is registered) and removes it from its parent folder. E_FAIL for a null session, a null id
// or size 0; a message or folder that cannot be found counts as removed (S_OK). An id that
// opens no message, or a message whose parent opens as no folder, leaves the store unchanged
// with the open's result.
//
// The engine passes the session it holds, so a removal its listener asked for still happens
// while a shutdown on another thread waits for the engine to stop.
HRESULT RemoveMessage(IMAPISession* session, const BYTE* entryId, ULONG entryIdSize, bool hard);

// Defined by the engine: a running engine remembers a message the application removed
// (DeleteMessageFromStore succeeded), so that it does not hand it over again.
void NoteRemovedByApplication(const BYTE* entryId, ULONG entryIdSize, bool hard);

// 1 when the message's parent is the Wastebasket, or when its parent cannot be read (a
// message gone from the store counts as deleted); 0 otherwise.
BOOL IsInWastebasket(IMessage* message);

}  // namespace tarnmail
