#include "send/transport_submission.h"

#include "frame/allocation.h"
#include "frame/transport_state.h"
#include "platform/mapi/msg_status.h"
#include "platform/mapi/tags.h"
#include "send/content_class_line.h"
#include "send/payload_writes.h"
#include "send/recipients.h"
#include "store/lock_guard.h"
#include "store/prop_access.h"
#include "store/special_folder.h"
#include "store/store_buffer.h"
#include "store/store_ref.h"
#include "store/store_write_lock.h"
#include "store/store_writes.h"

namespace tarnmail {
namespace {

constexpr LONG kOutgoingMessageFlags = static_cast<LONG>(MSGFLAG_UNSENT | MSGFLAG_FROMME);

SPropValue LongValue(ULONG tag, LONG value) {
  SPropValue v = {};
  v.ulPropTag = tag;
  v.Value.l = value;
  return v;
}

// The store only reads the strings it is given.
SPropValue TextValue(ULONG tag, const WCHAR* text) {
  SPropValue v = {};
  v.ulPropTag = tag;
  v.Value.lpszW = const_cast<WCHAR*>(text);
  return v;
}

SPropValue TrueValue(ULONG tag) {
  SPropValue v = {};
  v.ulPropTag = tag;
  v.Value.b = 1;
  return v;
}

HRESULT WriteEnvelope(IMessage* message, const WCHAR* subject, const WCHAR* messageClass,
                      const WCHAR* contentClassLine) {
  SPropValue envelope[5];
  ULONG count = 0;
  envelope[count++] = LongValue(PR_MESSAGE_FLAGS, kOutgoingMessageFlags);
  envelope[count++] = LongValue(PR_MSG_STATUS, kMsgStatusOutgoing);
  if (subject != nullptr && subject[0] != 0) envelope[count++] = TextValue(PR_SUBJECT_W, subject);
  if (messageClass != nullptr && messageClass[0] != 0) {
    envelope[count++] = TextValue(PR_MESSAGE_CLASS_W, messageClass);
    if (contentClassLine != nullptr) {
      envelope[count++] = TextValue(PR_CE_CONTENT_CLASS_LINE_W, contentClassLine);
    }
  }
  return WriteProps(message, count, envelope);
}

// Written only when the store registered both names, and then always together.
void WriteSendFlags(IMessage* message) {
  const ULONG deleteAfterSend = NamedPropTag(DeleteAfterSend);
  const ULONG permanentDelete = NamedPropTag(PermanentDelete);
  if (deleteAfterSend == 0 || permanentDelete == 0) return;
  const SPropValue flags[2] = {TrueValue(deleteAfterSend), TrueValue(permanentDelete)};
  WriteProps(message, 2, flags);
}

// The message class's content-class line, built before StoreWriteMutex is taken: it needs no
// store, and every moment of the hold is one the notification thread may wait for.
class ContentClassLine {
 public:
  explicit ContentClassLine(const WCHAR* messageClass)
      : line_(messageClass != nullptr && messageClass[0] != 0 ? BuildContentClassLine(messageClass)
                                                              : nullptr) {}
  ~ContentClassLine() { DeleteArray(line_); }
  ContentClassLine(const ContentClassLine&) = delete;
  ContentClassLine& operator=(const ContentClassLine&) = delete;
  const WCHAR* get() const { return line_; }

 private:
  WCHAR* line_;
};

}  // namespace

HRESULT SetOutgoingProps(IMessage* message, const WCHAR* recipients, const WCHAR* subject,
                         const WCHAR* messageClass, const WCHAR* contentClassLine, const void* data,
                         ULONG byteCount, BOOL asAttachment, const WCHAR* fileName,
                         StoreWriteLock* smallWrites) {
  HRESULT hr = WriteEnvelope(message, subject, messageClass, contentClassLine);
  if (SUCCEEDED(hr)) {
    WriteSendFlags(message);
    hr = AddRecipients(message, recipients);
  }
  StoreRef<IAttach> attachment;  // released after its stream
  if (SUCCEEDED(hr) && asAttachment == 1) {
    hr = CreatePayloadAttachment(message, fileName, attachment.Receive());
  }
  // The payload's bytes, however many, are streamed without StoreWriteMutex, as before.
  if (smallWrites != nullptr) smallWrites->Release();
  if (SUCCEEDED(hr)) {
    hr = asAttachment == 1 ? WriteAttachmentData(attachment.get(), data, byteCount)
                           : WriteBodyPayload(message, data, byteCount);
  }
  return hr;
}

HRESULT SubmitTransportMessage(const WCHAR* recipients, const WCHAR* subject,
                               const WCHAR* messageClass, const void* data, ULONG byteCount,
                               BOOL asAttachment, const WCHAR* fileName) {
  if (TransportStore() == nullptr) return E_FAIL;
  StoreRef<IMAPIFolder> outgoing;
  HRESULT hr = OpenSpecialFolder(SpecialFolder::OutgoingFolder, outgoing.Receive());
  if (FAILED(hr) || !outgoing) return FailedWithoutObject(hr);
  {
    const ContentClassLine contentClassLine(messageClass);
    LockGuard send(g_Transport.SendMutex, LockGuard::kMutex);
    // One hold of StoreWriteMutex from the creation to the last small write. The creation
    // wakes the notification thread, whose dispatch takes StoreWriteMutex: taken for each
    // write, the lock would make this thread wait for that dispatch in the middle of its
    // writes on nearly every send; so the dispatch waits for them instead, and runs while
    // the payload is streamed.
    StoreWriteLock smallWrites;
    StoreRef<IMessage> message;
    hr = CreateMessageLocked(outgoing.get(), message.Receive());
    if (!message) hr = FailedWithoutObject(hr);
    if (SUCCEEDED(hr)) {
      hr =
          SetOutgoingProps(message.get(), recipients, subject, messageClass, contentClassLine.get(),
                           data, byteCount, asAttachment, fileName, &smallWrites);
      if (SUCCEEDED(hr)) hr = SubmitMessageLocked(message.get());
      StoreBuffer<> entryId;
      if (FAILED(hr)) {
        // Without an entry id the unsent message cannot be removed; it stays.
        if (FAILED(ReadProp(message.get(), PR_ENTRYID, entryId.Receive()))) entryId.Reset();
      }
      // The message is released before its removal.
      message.Reset();
      if (entryId) {
        DeleteMessageById(outgoing.get(), entryId.get(), true);  // the send's own code counts
      }
    }
    // Both go while SendMutex is still held: the message first, then the folder.
    message.Reset();
    outgoing.Reset();
  }
  return hr;
}

}  // namespace tarnmail
