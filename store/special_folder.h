// The four special folders of the store, identified by entry-id properties of the store and
// cached in TransportState until ShutdownTransport (whose release empties the slots, once no
// use of the store is left: frame/store_use.cc).
#pragma once

#include "platform/mapi/mapi.h"

namespace tarnmail {

// The value is the folder's cache slot.
enum class SpecialFolder : int {
  IpmSubtree = 0,
  IncomingFolder = 1,
  OutgoingFolder = 2,
  Wastebasket = 3,
};

// The store property that holds the folder's entry id.
ULONG SpecialFolderTag(SpecialFolder folder);

// The cached one-value array (tag, entry id), fetched on first use. Callers neither free nor
// change it. A store without the property gives a null value with a non-negative result:
// test the value, not only the result.
HRESULT GetSpecialFolderId(SpecialFolder folder, const SPropValue** value);

// Opens the folder for modification; the caller releases it. A null folder with a
// non-negative result when the store has no such entry id; E_FAIL when the id opens
// something other than a folder.
HRESULT OpenSpecialFolder(SpecialFolder folder, IMAPIFolder** folderOut);

// TRUE only when the session says the id names the special folder.
BOOL IsSpecialFolder(SpecialFolder folder, ULONG entryIdSize, const BYTE* entryId);

}  // namespace tarnmail
