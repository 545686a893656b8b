/*
 * Makes, compares and frees the records that carry a claimed message from intake to delivery, and
 * copies an attached payload out for the application. A record owns copies of its ids and strings,
 * so it outlives the notification or table row it was made from. Intake extracts the key first,
 * creates the record without one and then hands the key over, after which the one free function
 * releases everything. Payload and Message stay null at creation, and the two exported functions
 * answer 0 while what they need is missing.
 */
#include "engine/incoming_message.h"

#include "content/message_removal.h"
#include "frame/allocation.h"
#include "platform/ce/runtime.h"

namespace tarnmail {
namespace {

constexpr ULONG kHashSeed = 64997;
constexpr WCHAR kKeyField[] = u";CN=";
// Counts the characters of kKeyField without its terminator; the two must change together.
constexpr std::size_t kKeyFieldLength = 4;

// A MAPIAllocateBuffer copy of an identifier; false only when the allocation failed.
bool CopyId(ULONG size, const BYTE* bytes, ULONG* sizeOut, BYTE** copyOut) {
  // An absent input succeeds and leaves the outputs untouched, so the record's fields must already
  // be zero.
  if (size == 0 || bytes == nullptr) return true;
  void* buffer = nullptr;
  if (FAILED(MAPIAllocateBuffer(size, &buffer)) || buffer == nullptr) return false;
  BYTE* copy = static_cast<BYTE*>(buffer);
  for (ULONG i = 0; i < size; ++i) copy[i] = bytes[i];
  *copyOut = copy;
  *sizeOut = size;
  return true;
}

bool CopyText(const WCHAR* text, WCHAR** copyOut) {
  if (text == nullptr) return true;
  *copyOut = WideDuplicate(text);
  return *copyOut != nullptr;
}

}  // namespace

IncomingMessage* CreateIncomingMessage(ULONG entryIdSize, const BYTE* entryId, ULONG parentIdSize,
                                       const BYTE* parentId, const WCHAR* sender,
                                       const WCHAR* subject, const WCHAR* messageClass,
                                       const WCHAR* key) {
  IncomingMessage* record = NewObject<IncomingMessage>();
  if (record == nullptr) return nullptr;
  bool ok = CopyId(entryIdSize, entryId, &record->EntryIdSize, &record->EntryId);
  // The call stands before "&& ok" so that every copy is tried and a later success cannot hide an
  // earlier failure.
  ok = CopyId(parentIdSize, parentId, &record->ParentIdSize, &record->ParentId) && ok;
  ok = CopyText(sender, &record->Sender) && ok;
  ok = CopyText(subject, &record->Subject) && ok;
  ok = CopyText(messageClass, &record->Class) && ok;
  ok = CopyText(key, &record->Key) && ok;
  if (record->Subject != nullptr) record->Hash = SubjectHash(record->Subject);
  if (!ok) {
    // Works on a half-filled record, because each pointer is tested before it is freed.
    FreeIncomingMessage(record);
    return nullptr;
  }
  return record;
}

void FreeIncomingMessage(IncomingMessage* record) {
  if (record == nullptr) return;
  if (record->EntryId != nullptr) MAPIFreeBuffer(record->EntryId);
  if (record->ParentId != nullptr) MAPIFreeBuffer(record->ParentId);
  if (record->Payload != nullptr) DeleteArray(record->Payload);
  if (record->Sender != nullptr) WideFree(record->Sender);
  if (record->Subject != nullptr) WideFree(record->Subject);
  if (record->Class != nullptr) WideFree(record->Class);
  if (record->Key != nullptr) WideFree(record->Key);
  DeleteObject(record);
}

WCHAR* ExtractChannelKey(const WCHAR* subject) {
  if (subject == nullptr) return nullptr;
  const WCHAR* field = WideFind(subject, kKeyField);
  if (field == nullptr) return nullptr;
  const WCHAR* start = field + kKeyFieldLength;
  const WCHAR* end = WideFindChar(start, u';');
  if (end == nullptr) return nullptr;  // only a closing ";" makes a key
  // The key comes from the run-time's duplication, like every string a record owns, so the
  // record frees it the same way: duplicate from the key on and cut the copy at its end.
  WCHAR* key = WideDuplicate(start);
  if (key == nullptr) return nullptr;
  // With "A;CN=abc;x" the copy starts as "abc;x" and end - start is 3, so "abc" remains. The index
  // lies inside the copy because the closing ";" was found in the same text.
  key[end - start] = u'\0';
  return key;
}

ULONG SubjectHash(const WCHAR* text) {
  ULONG hash = kHashSeed;
  if (text == nullptr) return hash;
  // "A" (65) gives 64997 * 33 = 2144901, then XOR 65 = 2144964.
  for (; *text != u'\0'; ++text) hash = (hash * 33u) ^ static_cast<ULONG>(*text);
  return hash;
}

LONG SameMessage(const IncomingMessage* held, const IncomingMessage* probe) {
  if (held == nullptr || probe == nullptr) return 0;
  if (held->Subject == nullptr || probe->Subject == nullptr) return 0;
  // The stored hashes rule out most different subjects without reading the strings.
  if (held->Hash != probe->Hash) return 0;
  return WideCompareNoCase(held->Subject, probe->Subject) == 0 ? 1 : 0;
}

// Reads nothing but the ids and their sizes, so intake can pass a probe that has no other field
// set. Two empty ids do not count as the same.
LONG SameEntryId(const IncomingMessage* held, const IncomingMessage* probe) {
  if (held == nullptr || probe == nullptr) return 0;
  if (held->EntryId == nullptr || probe->EntryId == nullptr) return 0;
  if (held->EntryIdSize == 0 || held->EntryIdSize != probe->EntryIdSize) return 0;
  for (ULONG i = 0; i < held->EntryIdSize; ++i) {
    if (held->EntryId[i] != probe->EntryId[i]) return 0;
  }
  return 1;
}

}  // namespace tarnmail

int32_t GetMessageData(IncomingMessage* message, void* payload, uint32_t payloadSize, void* entryId,
                       uint32_t entryIdSize) {
  if (message == nullptr || payload == nullptr || entryId == nullptr) return 0;
  if (payloadSize == 0 || entryIdSize == 0) return 0;
  // A payload is attached only while the message's DeliveryCallback runs.
  if (message->Payload == nullptr) return 0;
  // A buffer that is too small gets nothing rather than a part. All checks come before the first
  // write, so a result of 0 leaves both buffers as they were.
  if (message->PayloadLength == 0 || message->PayloadLength > payloadSize) return 0;
  if (message->EntryId == nullptr || message->EntryIdSize == 0 ||
      message->EntryIdSize > entryIdSize) {
    return 0;
  }
  // With an offset of 8 and a length of 100, bytes 8 to 107 of the block are copied.
  const BYTE* from = message->Payload + message->PayloadOffset;
  BYTE* to = static_cast<BYTE*>(payload);
  for (ULONG i = 0; i < message->PayloadLength; ++i) to[i] = from[i];
  BYTE* idTo = static_cast<BYTE*>(entryId);
  for (ULONG i = 0; i < message->EntryIdSize; ++i) idTo[i] = message->EntryId[i];
  return 1;
}

// The deleted state belongs to the message the record holds open during its DeliveryCallback.
uint8_t IsDeleted(IncomingMessage* message) {
  // 0 therefore also means that no message is open to ask about.
  if (message == nullptr || message->Message == nullptr) return 0;
  return tarnmail::IsInWastebasket(message->Message) ? 1 : 0;
}
