#include "store/service_folder.h"

#include "frame/transport_state.h"
#include "platform/ce/messages.h"
#include "platform/ce/runtime.h"
#include "platform/mapi/tags.h"
#include "store/prop_access.h"
#include "store/special_folder.h"

namespace tarnmail {
namespace {

constexpr LONG kHierarchyBatch = 10;
// A hierarchy read that fails is made again, a little later, up to this many times in all: a
// transient failure here would leave the folder unsearched. A failed read hands out no rows
// and leaves the cursor where it was.
constexpr int kHierarchyReadAttempts = 4;
constexpr DWORD kHierarchyReadPauseMs = 100;
// What the device's hierarchy tables answer past their end.
constexpr HRESULT kTableEnd = MakeHResult(0x800703FAu);

const SizedPropTagArray<2> kHierarchyColumns = {2, {PR_ENTRYID, PR_DISPLAY_NAME_W}};

bool IsServiceFolderName(const WCHAR* name) {
  return name != nullptr && WideCompareNoCase(name, kServiceFolderName) == 0;
}

// Opens a candidate row's folder. The entry comes from the subtree's own hierarchy, but it is
// used as a folder only when the store says it is one.
HRESULT OpenCandidate(IMAPIFolder* subtree, const SBinary& id, IMAPIFolder** folder) {
  ULONG type = 0;
  IUnknown* object = nullptr;
  const HRESULT hr = subtree->OpenEntry(id.cb, id.lpb, nullptr, 0, &type, &object);
  if (FAILED(hr)) {
    if (object != nullptr) object->Release();  // a failed open keeps nothing it handed out
    return hr;
  }
  if (object == nullptr) return hr;
  if (type != MAPI_FOLDER) {
    object->Release();
    return E_FAIL;
  }
  *folder = static_cast<IMAPIFolder*>(object);
  return hr;
}

// Looks through the subtree's hierarchy; the first row with the name ends the search.
HRESULT FindInHierarchy(IMAPIFolder* subtree, IMAPITable* table, IMAPIFolder** folder) {
  HRESULT hr = S_OK;
  while (IsStoreReady()) {
    SRowSet* rows = nullptr;
    hr = table->QueryRows(kHierarchyBatch, 0, &rows);
    for (int attempt = 1;
         FAILED(hr) && hr != kTableEnd && attempt < kHierarchyReadAttempts && IsStoreReady();
         ++attempt) {
      if (rows != nullptr) FreeProws(rows);
      rows = nullptr;
      Sleep(kHierarchyReadPauseMs);
      hr = table->QueryRows(kHierarchyBatch, 0, &rows);
    }
    if (FAILED(hr) || rows == nullptr) {
      if (rows != nullptr) FreeProws(rows);
      if (hr == kTableEnd) hr = S_OK;
      break;
    }
    if (rows->cRows == 0) {
      FreeProws(rows);
      break;
    }
    bool found = false;
    for (ULONG i = 0; i < rows->cRows && !found; ++i) {
      const SRow& row = rows->aRow[i];
      if (row.cValues < 2 || row.lpProps == nullptr) continue;
      const SPropValue& name = row.lpProps[1];
      if (name.ulPropTag != PR_DISPLAY_NAME_W || !IsServiceFolderName(name.Value.lpszW)) continue;
      found = true;
      const SPropValue& id = row.lpProps[0];
      if (id.ulPropTag == PR_ENTRYID && id.Value.bin.lpb != nullptr) {
        hr = OpenCandidate(subtree, id.Value.bin, folder);
      }
    }
    FreeProws(rows);
    if (found) break;
  }
  return hr;
}

// The flag and name steps on an open service folder.
HRESULT ApplySyncFlag(IMAPIFolder* folder, const WCHAR* name, BOOL enable) {
  const ULONG flagsTag = NamedPropTag(FolderSyncFlags);
  const ULONG nameTag = NamedPropTag(FolderName);
  if (flagsTag == 0 || nameTag == 0) return S_OK;

  const SizedPropTagArray<2> tags = {2, {flagsTag, nameTag}};
  ULONG count = 0;
  SPropValue* values = nullptr;
  HRESULT hr = folder->GetProps(tags.get(), MAPI_UNICODE, &count, &values);
  if (FAILED(hr) || values == nullptr) {
    if (values != nullptr) MAPIFreeBuffer(values);
    return hr;
  }
  if (count != 2) {
    MAPIFreeBuffer(values);
    return E_FAIL;
  }
  // A property that does not exist yet comes back as an error value.
  if (values[0].ulPropTag != flagsTag) {
    values[0].ulPropTag = flagsTag;
    values[0].Value.l = 0;
  }
  const LONG wanted = enable ? 1 : 0;
  if ((values[0].Value.l & 1) == wanted) {
    MAPIFreeBuffer(values);
    return S_OK;
  }
  values[0].Value.l = (values[0].Value.l & ~1) | wanted;
  // The store only reads the name; an existing one is kept.
  if (values[1].ulPropTag != nameTag) {
    values[1].ulPropTag = nameTag;
    values[1].Value.lpszW = const_cast<WCHAR*>(name);
  } else if (values[1].Value.lpszW == nullptr) {
    values[1].Value.lpszW = const_cast<WCHAR*>(name);
  }
  hr = WriteProps(folder, 2, values);
  if (SUCCEEDED(hr)) NotifySyncService();
  MAPIFreeBuffer(values);
  return hr;
}

}  // namespace

HRESULT OpenServiceFolder(IMAPIFolder** folderOut) {
  IMAPIFolder* subtree = nullptr;
  HRESULT hr = OpenSpecialFolder(SpecialFolder::IpmSubtree, &subtree);
  if (FAILED(hr)) return hr;
  IMAPIFolder* folder = nullptr;
  if (subtree != nullptr) {
    IMAPITable* table = nullptr;
    hr = subtree->GetHierarchyTable(MAPI_UNICODE, &table);
    if (SUCCEEDED(hr) && table != nullptr) {
      hr = table->SetColumns(kHierarchyColumns.get(), 0);
      if (SUCCEEDED(hr)) hr = FindInHierarchy(subtree, table, &folder);
    }
    if (table != nullptr) table->Release();
    subtree->Release();
  }
  if (FAILED(hr)) {
    if (folder != nullptr) folder->Release();
    return hr;
  }
  if (folderOut != nullptr) {
    *folderOut = folder;
  } else if (folder != nullptr) {
    folder->Release();
  }
  return hr;
}

BOOL IsServiceFolder(ULONG newEntryIdSize, const BYTE* newEntryId, ULONG parentEntryIdSize,
                     const BYTE* parentEntryId) {
  if (newEntryIdSize == 0 || newEntryId == nullptr || parentEntryIdSize == 0 ||
      parentEntryId == nullptr) {
    return FALSE;
  }
  IMsgStore* store = TransportStore();
  IMAPISession* session = TransportSession();
  if (store == nullptr || session == nullptr) return FALSE;

  ULONG type = 0;
  IUnknown* object = nullptr;
  const HRESULT opened =
      store->OpenEntry(newEntryIdSize, newEntryId, nullptr, MAPI_MODIFY, &type, &object);
  if (FAILED(opened) || object == nullptr || type != MAPI_FOLDER) {
    if (object != nullptr) object->Release();
    return FALSE;
  }
  auto* folder = static_cast<IMAPIFolder*>(object);

  BOOL answer = FALSE;
  SPropValue* name = nullptr;
  if (SUCCEEDED(ReadProp(folder, PR_DISPLAY_NAME_W, &name)) && name != nullptr &&
      IsServiceFolderName(name->Value.lpszW)) {
    const SPropValue* subtree = nullptr;
    if (SUCCEEDED(GetSpecialFolderId(SpecialFolder::IpmSubtree, &subtree)) && subtree != nullptr) {
      ULONG same = 0;
      const HRESULT compared =
          session->CompareEntryIDs(subtree->Value.bin.cb, subtree->Value.bin.lpb, parentEntryIdSize,
                                   parentEntryId, 0, &same);
      answer = SUCCEEDED(compared) && same == 1 ? TRUE : FALSE;
    }
  }
  if (name != nullptr) MAPIFreeBuffer(name);
  folder->Release();
  return answer;
}

HRESULT EnsureServiceFolderSync(BOOL enable) {
  if (!IsStoreReady()) return E_FAIL;
  IMAPIFolder* folder = nullptr;
  HRESULT hr = OpenServiceFolder(&folder);
  if (FAILED(hr) || folder == nullptr) return hr;
  hr = ApplySyncFlag(folder, kServiceFolderName, enable);
  folder->Release();
  return hr;
}

BOOL NotifySyncService() {
  HWND window = FindWindowW(kSyncWindowClass, nullptr);
  if (window == nullptr) return 0;
  return PostMessageW(window, kSyncWindowMessage, 0, 0);
}

}  // namespace tarnmail
