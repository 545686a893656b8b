// One incoming transport message that a listener claimed: the record's own copies of what
// finds the message again and tells it apart, plus the payload and the open message while its
// DeliveryCallback runs.
#pragma once

#include "platform/mapi/mapi.h"
#include "tarnmail.h"

// Opaque to the caller (declared in tarnmail.h). Strings are NUL-terminated UTF-16 from
// WideDuplicate and freed with WideFree; the ids are MAPIAllocateBuffer blocks.
struct IncomingMessage {
  ULONG EntryIdSize;    // 0 when there is no EntryId
  BYTE* EntryId;        // the record's copy
  ULONG ParentIdSize;   // 0 when there is no ParentId
  BYTE* ParentId;       // folder that held the message when it was found
  WCHAR* Sender;        // or null
  WCHAR* Subject;       // or null
  WCHAR* Key;           // the ChannelKey, owned by the record
  WCHAR* Class;         // or null
  ULONG Hash;           // SubjectHash(Subject); 0 without a subject
  BYTE* Payload;        // attached only during the DeliveryCallback (a NewArray<BYTE> block)
  ULONG PayloadOffset;  // payload's first byte inside Payload
  ULONG PayloadLength;  // payload length in bytes
  IMessage* Message;    // attached only during the DeliveryCallback; borrowed
};

namespace tarnmail {

// Copies every present input (a size of 0 or a null pointer means absent); takes nothing
// over. Null only when memory runs out, with nothing leaked.
IncomingMessage* CreateIncomingMessage(ULONG entryIdSize, const BYTE* entryId, ULONG parentIdSize,
                                       const BYTE* parentId, const WCHAR* sender,
                                       const WCHAR* subject, const WCHAR* messageClass,
                                       const WCHAR* key);
// Frees the copies, the key and a payload still attached; never releases Message. Null is
// ignored.
void FreeIncomingMessage(IncomingMessage* record);

// The text between the first ";CN=" and the next ";", as a new string freed with WideFree;
// null when there is no such field, no closing ";", or no memory. May be empty.
WCHAR* ExtractChannelKey(const WCHAR* subject);

// h = 64997, then h = (h * 33) XOR c for each code unit (wrapping); null hashes as empty.
ULONG SubjectHash(const WCHAR* text);

// 1 when both records carry a subject, their hashes match and the subjects are equal without
// regard to case; 0 otherwise. Entry ids are not compared. The comparison RecordQueue's
// Contains takes.
LONG SameMessage(const IncomingMessage* held, const IncomingMessage* probe);

// 1 when both records carry entry ids of the same bytes: the same message of the store. Ids
// that differ may still name one message (only the session can tell), so 0 proves nothing.
LONG SameEntryId(const IncomingMessage* held, const IncomingMessage* probe);

}  // namespace tarnmail
