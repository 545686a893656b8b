#include "content/message_removal.h"

#include "frame/store_use.h"
#include "frame/transport_state.h"
#include "platform/mapi/tags.h"
#include "store/prop_access.h"
#include "store/special_folder.h"
#include "store/store_buffer.h"
#include "store/store_ref.h"
#include "store/store_write_lock.h"
#include "store/store_writes.h"
#include "store/typed_open.h"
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
  // Another kind of entry is no folder to remove it from: nothing is removed, and the open's
  // own success is the answer.
  StoreRef<IMAPIFolder> parent;
  HRESULT hr = OpenEntryAs(session, parentId.cb, parentId.lpb, 0, OtherType::kIsNothing, &parent);
  if (SUCCEEDED(hr) && parent) {
    const ULONG markTag = NamedPropTag(PermanentDelete);
    if (markTag != 0) {
      SPropValue mark{};
      mark.ulPropTag = markTag;
      mark.Value.b = 1;
      // A failed mark does not stop the removal; the message is not saved afterwards.
      WriteProps(message, 1, &mark);
    }
    hr = DeleteMessageById(parent.get(), entryId, entryIdSize, hard);
  }
  return hr;
}

}  // namespace

HRESULT RemoveMessage(IMAPISession* session, const BYTE* entryId, ULONG entryIdSize, bool hard) {
  if (entryId == nullptr || entryIdSize == 0 || session == nullptr) return E_FAIL;
  // Held from the open to the removal, over the reads between the two writes as well. The
  // notification thread holds StoreWriteMutex across each whole dispatch (about as many store
  // calls as this removal makes), and a new message most often arrives as the one before it is
  // delivered: taken at the start, the lock makes that dispatch run while this thread goes on
  // to the next record's reads, instead of this thread waiting for it between its reads and its
  // writes. Only this thread and the notification thread are held up, and the lock order is
  // kept: nothing here takes a lock that comes before StoreWriteMutex.
  const StoreWriteLock storeWrite;

  // An entry of another kind is not removed; the open's own success is the answer.
  StoreRef<IMessage> message;
  HRESULT hr = OpenEntryAs(session, entryIdSize, entryId, 0, OtherType::kIsNothing, &message);
  if (SUCCEEDED(hr) && message) {
    // Freed before the message is released.
    StoreBuffer<> values;
    ULONG count = 0;
    hr = ReadParentId(message.get(), values.Receive(), &count);
    if (SUCCEEDED(hr)) {
      const SBinary* parentId = ParentIdOf(values.get(), count);
      // A read that succeeds without a parent id names no folder to remove it from.
      hr = parentId != nullptr
               ? RemoveFromParent(session, message.get(), *parentId, entryId, entryIdSize, hard)
               : E_FAIL;
    }
  }
  return hr == MAPI_E_NOT_FOUND ? S_OK : hr;
}

BOOL IsInWastebasket(IMessage* message) {
  if (message == nullptr) return TRUE;
  StoreBuffer<> values;
  ULONG count = 0;
  const HRESULT hr = ReadParentId(message, values.Receive(), &count);
  BOOL answer = TRUE;  // a message whose parent can no longer be read counts as deleted
  if (SUCCEEDED(hr)) {
    if (const SBinary* parentId = ParentIdOf(values.get(), count)) {
      answer =
          IsSpecialFolder(SpecialFolder::Wastebasket, parentId->cb, parentId->lpb) ? TRUE : FALSE;
    }
  }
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
