#include "content/message_removal.h"

#include "frame/store_use.h"
#include "frame/transport_state.h"
#include "platform/mapi/tags.h"
#include "store/prop_access.h"
#include "store/special_folder.h"
#include "store/store_writes.h"
#include "tarnmail.h"

namespace tarnmail {
namespace {

// The single binary value of PR_PARENT_ENTRYID, or null when the read gave nothing usable.
const SBinary* ParentIdOf(const SPropValue* values, ULONG count) {
  if (values == nullptr || count == 0) return nullptr;
  if (values[0].ulPropTag != PR_PARENT_ENTRYID) return nullptr;
  const SBinary& id = values[0].Value.bin;
  if (id.cb == 0 || id.lpb == nullptr) return nullptr;
  return &id;
}

HRESULT ReadParentId(IMessage* message, SPropValue** values, ULONG* count) {
  static const SizedPropTagArray<1> kParentTag = {1, {PR_PARENT_ENTRYID}};
  *count = 0;
  return ReadProps(message, kParentTag.get(), count, values, kNoRetryBound);
}

// Marks the message and removes it from the folder named by parentId.
HRESULT RemoveFromParent(IMAPISession* session, IMessage* message, const SBinary& parentId,
                         const BYTE* entryId, ULONG entryIdSize, bool hard) {
  ULONG type = 0;
  IUnknown* parent = nullptr;
  HRESULT hr = session->OpenEntry(parentId.cb, parentId.lpb, nullptr, 0, &type, &parent);
  if (SUCCEEDED(hr) && parent != nullptr && type == MAPI_FOLDER) {
    const ULONG markTag = NamedPropTag(PermanentDelete);
    if (markTag != 0) {
      SPropValue mark{};
      mark.ulPropTag = markTag;
      mark.Value.b = 1;
      // A failed mark does not stop the removal; the message is not saved afterwards.
      WriteProps(message, 1, &mark);
    }
    hr = DeleteMessageById(static_cast<IMAPIFolder*>(parent), entryId, entryIdSize, hard);
  }
  if (parent != nullptr) parent->Release();
  return hr;
}

}  // namespace

HRESULT RemoveMessage(IMAPISession* session, const BYTE* entryId, ULONG entryIdSize, bool hard) {
  if (entryId == nullptr || entryIdSize == 0 || session == nullptr) return E_FAIL;

  ULONG type = 0;
  IUnknown* object = nullptr;
  HRESULT hr = session->OpenEntry(entryIdSize, entryId, nullptr, 0, &type, &object);
  if (SUCCEEDED(hr) && object != nullptr && type == MAPI_MESSAGE) {
    IMessage* message = static_cast<IMessage*>(object);
    SPropValue* values = nullptr;
    ULONG count = 0;
    hr = ReadParentId(message, &values, &count);
    if (SUCCEEDED(hr)) {
      const SBinary* parentId = ParentIdOf(values, count);
      // A read that succeeds without a parent id names no folder to remove it from.
      hr = parentId != nullptr
               ? RemoveFromParent(session, message, *parentId, entryId, entryIdSize, hard)
               : E_FAIL;
    }
    if (values != nullptr) MAPIFreeBuffer(values);
  }
  if (object != nullptr) object->Release();
  return hr == MAPI_E_NOT_FOUND ? S_OK : hr;
}

BOOL IsInWastebasket(IMessage* message) {
  if (message == nullptr) return TRUE;
  SPropValue* values = nullptr;
  ULONG count = 0;
  const HRESULT hr = ReadParentId(message, &values, &count);
  BOOL answer = TRUE;  // a message whose parent can no longer be read counts as deleted
  if (SUCCEEDED(hr)) {
    if (const SBinary* parentId = ParentIdOf(values, count)) {
      answer =
          IsSpecialFolder(SpecialFolder::Wastebasket, parentId->cb, parentId->lpb) ? TRUE : FALSE;
    }
  }
  if (values != nullptr) MAPIFreeBuffer(values);
  return answer;
}

}  // namespace tarnmail

TarnmailResult DeleteMessageFromStore(const void* entryId, uint32_t entryIdSize, uint8_t hard) {
  using namespace tarnmail;
  if (entryId == nullptr || entryIdSize == 0) return E_FAIL;
  // The use keeps the session and the store open for the call. Once the transport closes, a
  // caller's own thread has no session; a listener's callback on the engine's thread still has
  // the engine's, which lives (with the store, through the engine's own use) until the engine
  // has gone.
  const StoreUse use;
  IMAPISession* session = use.held() ? TransportSession() : nullptr;
  if (session == nullptr && !IsProcessDetaching()) session = EngineThreadSession();
  if (session == nullptr) return E_FAIL;
  // Only the low 8 bits of hard count: 0x100 arrives here as 0 and means "move".
  const bool removeForGood = (hard & 0xFFu) != 0;
  const BYTE* id = static_cast<const BYTE*>(entryId);
  const TarnmailResult hr = RemoveMessage(session, id, entryIdSize, removeForGood);
  // Consumed: the engine does not hand it over again. A failed removal is the caller's to
  // repeat, and until then the message may come again.
  if (hr >= 0) NoteRemovedByApplication(id, entryIdSize, removeForGood);
  return hr;
}
