// The device's message store as the library sees it: values, tables, the store objects and
// the session. The store's administration (devices, folder trees, faults, the call log) is in
// admin.h, which the library never includes.
//
// As strict as the device's store where a caller depends on it:
// - String types. A property asked for without a type (PT_UNSPECIFIED, or GetProps with no tag
//   list) and the default columns of a table come back as PT_UNICODE only with MAPI_UNICODE
//   (GetProps' flag, or the flag the table was opened with), as PT_STRING8 without it. A tag
//   with an explicit string type comes back in that type, converted from the other string
//   form when the property is kept so. Named-property names are always UTF-16 (MNID_STRING's
//   lpwstrName) and compared exactly, so "WavePost:" and "Wavepost:" are two names.
// - Flags a call does not know are refused with MAPI_E_UNKNOWN_FLAGS: GetProps and the table
//   calls take MAPI_UNICODE only, GetIDsFromNames MAPI_CREATE only.
// - A stream writes only when opened with write access (STGM_WRITE or STGM_READWRITE) and
//   MAPI_MODIFY; a write through any other stream fails with MAPI_E_NO_ACCESS and changes
//   nothing.
// - GetIDsFromNames maps a missing name only with MAPI_CREATE.
// Behaviours of the device's store that the library relies on and that are kept although a
// stricter store could refuse them:
// - Property writes (SetProps) are accepted on every object, also on one opened without
//   MAPI_MODIFY (the read mark and the status bits are written on messages opened with flags
//   0, the service folder's flags on a folder its subtree opened with flags 0).
// - OpenProperty with MAPI_CREATE keeps an existing value (it does not discard it), so a read
//   with MAPI_MODIFY | MAPI_CREATE reads what is there; on a missing property it hands out an
//   empty stream and the property appears only with a write. MAPI_MODIFY alone also lets a
//   writer create a missing property; without either flag a missing property is
//   MAPI_E_NOT_FOUND.
// - OpenEntry accepts flags 0 or MAPI_MODIFY alike and hands out the same object.
#pragma once

#include "platform/ce/com.h"
#include "platform/ce/types.h"

// --- Property tags -----------------------------------------------------------------------
constexpr ULONG PROP_TYPE(ULONG tag) {
  return tag & 0xFFFFu;
}
constexpr ULONG PROP_ID(ULONG tag) {
  return tag >> 16;
}
constexpr ULONG PROP_TAG(ULONG type, ULONG id) {
  return (id << 16) | type;
}
constexpr ULONG CHANGE_PROP_TYPE(ULONG tag, ULONG type) {
  return (tag & 0xFFFF0000u) | type;
}

inline constexpr ULONG PT_UNSPECIFIED = 0x0000;
inline constexpr ULONG PT_NULL = 0x0001;
inline constexpr ULONG PT_I2 = 0x0002;
inline constexpr ULONG PT_LONG = 0x0003;
inline constexpr ULONG PT_ERROR = 0x000A;
inline constexpr ULONG PT_BOOLEAN = 0x000B;
inline constexpr ULONG PT_I8 = 0x0014;
inline constexpr ULONG PT_STRING8 = 0x001E;
inline constexpr ULONG PT_UNICODE = 0x001F;
inline constexpr ULONG PT_SYSTIME = 0x0040;
inline constexpr ULONG PT_BINARY = 0x0102;

// --- Result codes ------------------------------------------------------------------------
inline constexpr HRESULT MAPI_E_CALL_FAILED = E_FAIL;
inline constexpr HRESULT MAPI_E_NOT_ENOUGH_MEMORY = E_OUTOFMEMORY;
inline constexpr HRESULT MAPI_E_INVALID_PARAMETER = E_INVALIDARG;
inline constexpr HRESULT MAPI_E_NO_SUPPORT = MakeHResult(0x80040102u);
inline constexpr HRESULT MAPI_E_NOT_FOUND = MakeHResult(0x8004010Fu);
inline constexpr HRESULT MAPI_E_NO_ACCESS = MakeHResult(0x80070005u);
inline constexpr HRESULT MAPI_E_INVALID_ENTRYID = MakeHResult(0x80040107u);
inline constexpr HRESULT MAPI_E_NOT_INITIALIZED = MakeHResult(0x80040605u);
inline constexpr HRESULT MAPI_E_LOGON_FAILED = MakeHResult(0x80040111u);
inline constexpr HRESULT MAPI_E_UNCONFIGURED = MakeHResult(0x8004011Cu);
inline constexpr HRESULT MAPI_E_BUSY = MakeHResult(0x8004010Bu);
inline constexpr HRESULT MAPI_E_UNKNOWN_FLAGS = MakeHResult(0x80040106u);
inline constexpr HRESULT MAPI_W_ERRORS_RETURNED = MakeHResult(0x00040380u);
// What the device's tables answer past their end on some hierarchy reads.
inline constexpr HRESULT MAPI_E_TABLE_END_3FA = MakeHResult(0x800703FAu);

// --- Flags -------------------------------------------------------------------------------
inline constexpr ULONG MAPI_MODIFY = 0x00000001;
inline constexpr ULONG MAPI_CREATE = 0x00000002;
inline constexpr ULONG MAPI_UNICODE = 0x80000000;
inline constexpr ULONG MAPI_STORE = 0x00000001;
inline constexpr ULONG MAPI_FOLDER = 0x00000003;
inline constexpr ULONG MAPI_MESSAGE = 0x00000005;
inline constexpr ULONG MAPI_ATTACH = 0x00000007;
inline constexpr ULONG MESSAGE_MOVE = 0x00000001;
inline constexpr ULONG MODRECIP_ADD = 0x00000002;
inline constexpr ULONG MNID_ID = 0;
inline constexpr ULONG MNID_STRING = 1;
inline constexpr ULONG MAPI_TO = 1;
inline constexpr ULONG ATTACH_BY_VALUE = 1;
inline constexpr ULONG fnevNewMail = 0x00000002;
inline constexpr ULONG fnevObjectCreated = 0x00000004;
inline constexpr ULONG MSGFLAG_READ = 0x00000001;
inline constexpr ULONG MSGFLAG_UNSENT = 0x00000008;
inline constexpr ULONG MSGFLAG_FROMME = 0x00000020;

// --- Values ------------------------------------------------------------------------------
struct SBinary {
  ULONG cb;
  BYTE* lpb;
};

union PropValueUnion {
  short int i;
  LONG l;
  ULONG ul;
  unsigned short int b;  // PT_BOOLEAN: a 16-bit boolean
  SCODE err;
  std::int64_t li;
  char* lpszA;
  WCHAR* lpszW;
  SBinary bin;
  LONG x;
};

struct SPropValue {
  ULONG ulPropTag;
  ULONG dwAlignPad;
  PropValueUnion Value;
};

// Count, then that many tags. Declare fixed lists with SizedPropTagArray<N>.
struct SPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[1];
};
template <ULONG N>
struct SizedPropTagArray {
  ULONG cValues;
  ULONG aulPropTag[N];
  const SPropTagArray* get() const { return reinterpret_cast<const SPropTagArray*>(this); }
  SPropTagArray* get() { return reinterpret_cast<SPropTagArray*>(this); }
};
constexpr std::size_t CbSPropTagArray(ULONG count) {
  return sizeof(ULONG) + static_cast<std::size_t>(count) * sizeof(ULONG);
}

struct SPropProblem {
  ULONG ulIndex;
  ULONG ulPropTag;
  SCODE scode;
};
struct SPropProblemArray {
  ULONG cProblem;
  SPropProblem aProblem[1];
};

struct SRow {
  ULONG ulAdrEntryPad;
  ULONG cValues;
  SPropValue* lpProps;
};
struct SRowSet {
  ULONG cRows;
  SRow aRow[1];
};
constexpr std::size_t CbSRowSet(ULONG rows) {
  return offsetof(SRowSet, aRow) + static_cast<std::size_t>(rows) * sizeof(SRow);
}

struct ADRENTRY {
  ULONG ulReserved1;
  ULONG cValues;
  SPropValue* rgPropVals;
};
struct ADRLIST {
  ULONG cEntries;
  ADRENTRY aEntries[1];
};
constexpr std::size_t CbADRLIST(ULONG entries) {
  return offsetof(ADRLIST, aEntries) + static_cast<std::size_t>(entries) * sizeof(ADRENTRY);
}

struct ENTRYLIST {
  ULONG cValues;
  SBinary* lpbin;
};

// One named property. A name list is one contiguous array of these records.
struct MAPINAMEID {
  const GUID* lpguid;
  ULONG ulKind;
  union {
    LONG lID;
    const WCHAR* lpwstrName;
  } Kind;
};
extern const GUID PS_MAPI;  // {00020328-0000-0000-C000-000000000046}

struct NEWMAIL_NOTIFICATION {
  ULONG cbEntryID;
  BYTE* lpEntryID;
  ULONG cbParentID;
  BYTE* lpParentID;
  ULONG ulFlags;
  WCHAR* lpszMessageClass;
  ULONG ulMessageFlags;
};
struct OBJECT_NOTIFICATION {
  ULONG cbEntryID;
  BYTE* lpEntryID;
  ULONG ulObjType;
  ULONG cbParentID;
  BYTE* lpParentID;
};
struct NOTIFICATION {
  ULONG ulEventType;
  ULONG ulAlignPad;
  union {
    NEWMAIL_NOTIFICATION newmail;
    OBJECT_NOTIFICATION obj;
  } info;
};

// --- Interfaces --------------------------------------------------------------------------
class IMAPITable;
class IMessage;
class IAttach;

class IMAPIProp : public IUnknown {
 public:
  // One value per requested tag, in the requested order; a property that cannot be read comes
  // back as PT_ERROR with the error in Value.err (the call then answers
  // MAPI_W_ERRORS_RETURNED). The array is freed with MAPIFreeBuffer.
  virtual HRESULT GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count,
                           SPropValue** values) = 0;
  virtual HRESULT SetProps(ULONG count, const SPropValue* values, SPropProblemArray** problems) = 0;
  // Opens a binary or string property as a stream. interfaceOptions: STGM_*; flags:
  // MAPI_MODIFY to write, MAPI_CREATE to create it when missing.
  virtual HRESULT OpenProperty(ULONG tag, const IID* iid, ULONG interfaceOptions, ULONG flags,
                               IStream** stream) = 0;
  // names: count contiguous records. The tag array is freed with MAPIFreeBuffer.
  virtual HRESULT GetIDsFromNames(ULONG count, const MAPINAMEID* names, ULONG flags,
                                  SPropTagArray** tags) = 0;

 protected:
  ~IMAPIProp() = default;
};

class IMAPIContainer : public IMAPIProp {
 public:
  virtual HRESULT GetContentsTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT GetHierarchyTable(ULONG flags, IMAPITable** table) = 0;
  // object receives an IMAPIFolder* or IMessage* according to objectType.
  virtual HRESULT OpenEntry(ULONG entryIdSize, const BYTE* entryId, const IID* iid, ULONG flags,
                            ULONG* objectType, IUnknown** object) = 0;

 protected:
  ~IMAPIContainer() = default;
};

class IMAPIFolder : public IMAPIContainer {
 public:
  virtual HRESULT CreateMessage(const IID* iid, ULONG flags, IMessage** message) = 0;
  virtual HRESULT CopyMessages(const ENTRYLIST* messages, const IID* iid, IMAPIFolder* destination,
                               ULONG uiParam, void* progress, ULONG flags) = 0;
  virtual HRESULT DeleteMessages(const ENTRYLIST* messages, ULONG uiParam, void* progress,
                                 ULONG flags) = 0;

 protected:
  ~IMAPIFolder() = default;
};

class IAttach : public IMAPIProp {
 protected:
  ~IAttach() = default;
};

class IMessage : public IMAPIProp {
 public:
  virtual HRESULT GetAttachmentTable(ULONG flags, IMAPITable** table) = 0;
  virtual HRESULT OpenAttach(ULONG attachmentNumber, const IID* iid, ULONG flags,
                             IAttach** attachment) = 0;
  virtual HRESULT CreateAttach(const IID* iid, ULONG flags, ULONG* attachmentNumber,
                               IAttach** attachment) = 0;
  virtual HRESULT ModifyRecipients(ULONG flags, const ADRLIST* recipients) = 0;
  virtual HRESULT SubmitMessage(ULONG flags) = 0;

 protected:
  ~IMessage() = default;
};

class IMsgStore : public IMAPIProp {
 public:
  virtual HRESULT OpenEntry(ULONG entryIdSize, const BYTE* entryId, const IID* iid, ULONG flags,
                            ULONG* objectType, IUnknown** object) = 0;

 protected:
  ~IMsgStore() = default;
};

class IMAPITable : public IUnknown {
 public:
  virtual HRESULT SetColumns(const SPropTagArray* columns, ULONG flags) = 0;
  // Up to rowCount rows from the cursor on; an empty set at the end. Freed with FreeProws.
  virtual HRESULT QueryRows(LONG rowCount, ULONG flags, SRowSet** rows) = 0;
  virtual HRESULT GetRowCount(ULONG flags, ULONG* count) = 0;

 protected:
  ~IMAPITable() = default;
};

class IMAPIAdviseSink : public IUnknown {
 public:
  virtual ULONG OnNotify(ULONG count, NOTIFICATION* notifications) = 0;

 protected:
  ~IMAPIAdviseSink() = default;
};

class IMAPISession : public IUnknown {
 public:
  // An empty entry id opens the default store.
  virtual HRESULT OpenMsgStore(ULONG uiParam, ULONG entryIdSize, const BYTE* entryId,
                               const IID* iid, ULONG flags, IMsgStore** store) = 0;
  virtual HRESULT OpenEntry(ULONG entryIdSize, const BYTE* entryId, const IID* iid, ULONG flags,
                            ULONG* objectType, IUnknown** object) = 0;
  // *result is 1 when both ids name the same object, else 0.
  virtual HRESULT CompareEntryIDs(ULONG size1, const BYTE* id1, ULONG size2, const BYTE* id2,
                                  ULONG flags, ULONG* result) = 0;
  // Notifications are posted to the calling thread and handed to the sink from inside that
  // thread's DispatchMessageW. The session holds a reference on the sink until Unadvise.
  virtual HRESULT Advise(ULONG entryIdSize, const BYTE* entryId, ULONG eventMask,
                         IMAPIAdviseSink* sink, ULONG* connection) = 0;
  virtual HRESULT Unadvise(ULONG connection) = 0;
  virtual HRESULT Logoff(ULONG uiParam, ULONG flags, ULONG reserved) = 0;

 protected:
  ~IMAPISession() = default;
};

// --- Functions ---------------------------------------------------------------------------
// Counted: every successful MAPIInitialize is matched by one MAPIUninitialize.
HRESULT MAPIInitialize(void* parameters);
void MAPIUninitialize();
// A session on the process's current device (admin.h selects it).
HRESULT MAPILogonEx(ULONG uiParam, const WCHAR* profile, const WCHAR* password, ULONG flags,
                    IMAPISession** session);

SCODE MAPIAllocateBuffer(ULONG size, void** buffer);
// Allocates a block that is freed together with parent.
SCODE MAPIAllocateMore(ULONG size, void* parent, void** buffer);
ULONG MAPIFreeBuffer(void* buffer);
void FreeProws(SRowSet* rows);
