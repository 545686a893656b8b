// The folder "Service E-Mail" directly under the IPM subtree: found by name, given its
// synchronisation flag and folder name, and announced to the device's synchronisation service.
#pragma once

#include "platform/ce/sync_signals.h"
#include "platform/mapi/mapi.h"
#include "platform/mapi/tags.h"

namespace tarnmail {

// The first subfolder of the IPM subtree named "Service E-Mail" (any case), in table order.
// *folder is written only on success, with null when there is none; the caller releases it.
// folder may be null.
HRESULT OpenServiceFolder(IMAPIFolder** folder);

// TRUE when the new folder is named "Service E-Mail" (any case) and its parent is the IPM
// subtree.
BOOL IsServiceFolder(ULONG newEntryIdSize, const BYTE* newEntryId, ULONG parentEntryIdSize,
                     const BYTE* parentEntryId);

// Sets (enable) or clears bit 0 of the service folder's FolderSyncFlags, gives it a FolderName
// when it has none, and after such a change tells the synchronisation service. Nothing is
// written when the bit is already right, the folder is missing or the named properties are
// not registered. E_FAIL while the store is not open.
HRESULT EnsureServiceFolderSync(BOOL enable);

// Posts kSyncWindowMessage to the top-level window of class "Cradlelink"; non-zero when it was
// posted, 0 when there is no such window or the post failed.
BOOL NotifySyncService();

}  // namespace tarnmail
