#include "store/special_folder.h"

#include "frame/transport_state.h"
#include "platform/ce/kernel.h"
#include "platform/mapi/tags.h"
#include "store/store_buffer.h"
#include "store/typed_open.h"

namespace tarnmail {
namespace {

// In cache-slot order.
constexpr ULONG kFolderTags[kSpecialFolderCount] = {
    PR_IPM_SUBTREE_ENTRYID, PR_CE_INBOX_ENTRYID, PR_CE_OUTBOX_ENTRYID, PR_IPM_WASTEBASKET_ENTRYID};
const SizedPropTagArray<1> kFolderTagLists[kSpecialFolderCount] = {
    {1, {kFolderTags[0]}}, {1, {kFolderTags[1]}}, {1, {kFolderTags[2]}}, {1, {kFolderTags[3]}}};

bool IsValid(SpecialFolder folder) {
  const int slot = static_cast<int>(folder);
  return slot >= 0 && slot < kSpecialFolderCount;
}

void* volatile* Slot(SpecialFolder folder) {
  return reinterpret_cast<void* volatile*>(
      &g_Transport.SpecialFolderCache[static_cast<int>(folder)]);
}

}  // namespace

ULONG SpecialFolderTag(SpecialFolder folder) {
  return IsValid(folder) ? kFolderTags[static_cast<int>(folder)] : 0;
}

HRESULT GetSpecialFolderId(SpecialFolder folder, const SPropValue** value) {
  if (value == nullptr) return E_POINTER;
  *value = nullptr;
  if (!IsValid(folder)) return E_INVALIDARG;

  auto* cached = static_cast<SPropValue*>(InterlockedReadPointer(Slot(folder)));
  if (cached != nullptr) {
    *value = cached;
    return S_OK;
  }
  IMsgStore* store = TransportStore();
  if (store == nullptr) return E_FAIL;

  const int slot = static_cast<int>(folder);
  ULONG count = 0;
  StoreBuffer<> fetched;
  const HRESULT hr =
      store->GetProps(kFolderTagLists[slot].get(), MAPI_UNICODE, &count, fetched.Receive());
  // An empty id is as good as none: opened, it would name the store's root folder, and sends
  // and moves would go there instead of to the folder asked for.
  if (SUCCEEDED(hr) && fetched && count == 1 && fetched->ulPropTag == kFolderTags[slot] &&
      fetched->Value.bin.cb != 0 && fetched->Value.bin.lpb != nullptr) {
    // One compare-and-exchange publishes the value. A thread that lost the race frees its own
    // array and uses the winner's, so every caller's value stays valid and nothing leaks.
    void* winner = InterlockedCompareExchangePointer(Slot(folder), fetched.get(), nullptr);
    if (winner != nullptr) {
      fetched.Reset();
      *value = static_cast<SPropValue*>(winner);
    } else {
      *value = fetched.Detach();  // the cache's now
    }
    return hr;
  }
  // A missing property comes back as an error value with a success result: nothing cached.
  // An empty id goes the same way.
  return hr;
}

HRESULT OpenSpecialFolder(SpecialFolder folder, IMAPIFolder** folderOut) {
  if (folderOut == nullptr) return E_POINTER;
  *folderOut = nullptr;
  const SPropValue* id = nullptr;
  HRESULT hr = GetSpecialFolderId(folder, &id);
  if (FAILED(hr) || id == nullptr) return hr;
  IMsgStore* store = TransportStore();
  if (store == nullptr) return E_FAIL;

  StoreRef<IMAPIFolder> opened;
  hr = OpenEntryAs(store, id->Value.bin.cb, id->Value.bin.lpb, MAPI_MODIFY, OtherType::kFails,
                   &opened);
  *folderOut = opened.Detach();  // the caller's
  return hr;
}

BOOL IsSpecialFolder(SpecialFolder folder, ULONG entryIdSize, const BYTE* entryId) {
  if (entryIdSize == 0 || entryId == nullptr) return FALSE;
  const SPropValue* id = nullptr;
  GetSpecialFolderId(folder, &id);
  IMAPISession* session = TransportSession();
  if (id == nullptr || session == nullptr) return FALSE;
  ULONG same = 0;
  const HRESULT hr =
      session->CompareEntryIDs(entryIdSize, entryId, id->Value.bin.cb, id->Value.bin.lpb, 0, &same);
  return SUCCEEDED(hr) && same == 1 ? TRUE : FALSE;
}

}  // namespace tarnmail
