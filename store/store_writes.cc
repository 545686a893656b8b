#include "store/store_writes.h"

#include "frame/transport_state.h"
#include "platform/mapi/tags.h"
#include "store/special_folder.h"
#include "store/store_ref.h"
#include "store/store_write_lock.h"

namespace tarnmail {
HRESULT CreateMessageLocked(IMAPIFolder* folder, IMessage** message) {
  if (message != nullptr) *message = nullptr;
  if (folder == nullptr || message == nullptr) return E_POINTER;
  StoreWriteLock guard;
  return folder->CreateMessage(nullptr, 0, message);
}

HRESULT ModifyRecipientsLocked(IMessage* message, const ADRLIST* recipients) {
  if (message == nullptr || recipients == nullptr) return E_POINTER;
  StoreWriteLock guard;
  return message->ModifyRecipients(MODRECIP_ADD, recipients);
}

HRESULT SubmitMessageLocked(IMessage* message) {
  if (message == nullptr) return E_POINTER;
  StoreWriteLock guard;
  return message->SubmitMessage(0);
}

HRESULT DeleteMessageById(IMAPIFolder* folder, const BYTE* entryId, ULONG entryIdSize, bool hard) {
  if (folder == nullptr || entryId == nullptr || entryIdSize == 0) return E_FAIL;
  // The bytes are the caller's; the list only points at them.
  SBinary id = {entryIdSize, const_cast<BYTE*>(entryId)};
  const ENTRYLIST list = {1, &id};

  HRESULT hr;
  {
    StoreWriteLock guard;
    if (hard) {
      hr = folder->DeleteMessages(&list, 0, nullptr, 0);
    } else {
      // Released while the mutex is still held.
      StoreRef<IMAPIFolder> wastebasket;
      hr = OpenSpecialFolder(SpecialFolder::Wastebasket, wastebasket.Receive());
      // Without a wastebasket nothing moves; the lookup's success is passed on.
      if (SUCCEEDED(hr) && wastebasket) {
        hr = folder->CopyMessages(&list, nullptr, wastebasket.get(), 0, nullptr, MESSAGE_MOVE);
      }
    }
  }
  // A message that is already gone has been removed.
  return hr == MAPI_E_NOT_FOUND ? S_OK : hr;
}

HRESULT DeleteMessageById(IMAPIFolder* folder, const SPropValue* entryId, bool hard) {
  if (entryId == nullptr) return E_FAIL;
  return DeleteMessageById(folder, entryId->Value.bin.lpb, entryId->Value.bin.cb, hard);
}

}  // namespace tarnmail
