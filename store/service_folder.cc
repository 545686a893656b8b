#include "store/service_folder.h"

#include "frame/transport_state.h"
#include "platform/ce/messages.h"
#include "platform/ce/runtime.h"
#include "platform/mapi/tags.h"
#include "store/prop_access.h"
#include "store/row_set.h"
#include "store/special_folder.h"
#include "store/store_buffer.h"
#include "store/store_ref.h"
#include "store/typed_open.h"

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
HRESULT OpenCandidate(IMAPIFolder* subtree, const SBinary& id, StoreRef<IMAPIFolder>* folder) {
  return OpenEntryAs(subtree, id.cb, id.lpb, 0, OtherType::kFails, folder);
}

// Looks through the subtree's hierarchy; the first row with the name ends the search.
HRESULT FindInHierarchy(IMAPIFolder* subtree, IMAPITable* table, StoreRef<IMAPIFolder>* folder) {
  HRESULT hr = S_OK;
  while (IsStoreReady()) {
    RowSet rows;
    hr = table->QueryRows(kHierarchyBatch, 0, rows.Receive());
    for (int attempt = 1;
         FAILED(hr) && hr != kTableEnd && attempt < kHierarchyReadAttempts && IsStoreReady();
         ++attempt) {
      rows.Reset();
      Sleep(kHierarchyReadPauseMs);
      hr = table->QueryRows(kHierarchyBatch, 0, rows.Receive());
    }
    if (FAILED(hr) || !rows) {
      if (hr == kTableEnd) hr = S_OK;
      break;
    }
    if (rows->cRows == 0) break;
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
  StoreBuffer<> values;
  HRESULT hr = folder->GetProps(tags.get(), MAPI_UNICODE, &count, values.Receive());
  if (FAILED(hr) || !values) return hr;
  if (count != 2) return E_FAIL;
  // A property that does not exist yet comes back as an error value.
  if (values[0].ulPropTag != flagsTag) {
    values[0].ulPropTag = flagsTag;
    values[0].Value.l = 0;
  }
  const LONG wanted = enable ? 1 : 0;
  if ((values[0].Value.l & 1) == wanted) return S_OK;
  values[0].Value.l = (values[0].Value.l & ~1) | wanted;
  // The store only reads the name; an existing one is kept.
  if (values[1].ulPropTag != nameTag) {
    values[1].ulPropTag = nameTag;
    values[1].Value.lpszW = const_cast<WCHAR*>(name);
  } else if (values[1].Value.lpszW == nullptr) {
    values[1].Value.lpszW = const_cast<WCHAR*>(name);
  }
  hr = WriteProps(folder, 2, values.get());
  if (SUCCEEDED(hr)) NotifySyncService();
  return hr;
}

}  // namespace

HRESULT OpenServiceFolder(IMAPIFolder** folderOut) {
  // Declared in the order the releases run backwards: the table, the subtree, then a folder
  // nobody took.
  StoreRef<IMAPIFolder> folder;
  StoreRef<IMAPIFolder> subtree;
  HRESULT hr = OpenSpecialFolder(SpecialFolder::IpmSubtree, subtree.Receive());
  if (FAILED(hr)) return hr;
  if (subtree) {
    StoreRef<IMAPITable> table;
    hr = subtree->GetHierarchyTable(MAPI_UNICODE, table.Receive());
    if (SUCCEEDED(hr) && table) {
      hr = table->SetColumns(kHierarchyColumns.get(), 0);
      if (SUCCEEDED(hr)) hr = FindInHierarchy(subtree.get(), table.get(), &folder);
    }
  }
  if (FAILED(hr)) return hr;
  if (folderOut != nullptr) *folderOut = folder.Detach();  // the caller's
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

  StoreRef<IMAPIFolder> folder;
  OpenEntryAs(store, newEntryIdSize, newEntryId, MAPI_MODIFY, OtherType::kFails, &folder);
  if (!folder) return FALSE;

  BOOL answer = FALSE;
  StoreBuffer<> name;
  if (SUCCEEDED(ReadProp(folder.get(), PR_DISPLAY_NAME_W, name.Receive())) && name &&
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
  return answer;
}

HRESULT EnsureServiceFolderSync(BOOL enable) {
  if (!IsStoreReady()) return E_FAIL;
  StoreRef<IMAPIFolder> folder;
  HRESULT hr = OpenServiceFolder(folder.Receive());
  if (FAILED(hr) || !folder) return hr;
  return ApplySyncFlag(folder.get(), kServiceFolderName, enable);
}

BOOL NotifySyncService() {
  HWND window = FindWindowW(kSyncWindowClass, nullptr);
  if (window == nullptr) return 0;
  return PostMessageW(window, kSyncWindowMessage, 0, 0);
}

}  // namespace tarnmail
