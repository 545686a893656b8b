// The store's value types: object and device ids, the kinds of object, property values, the
// descriptions a device and its messages are made from, notification events and the names of
// the store's calls. The store's model is built on these alone; its administration (admin.h)
// and tests use them too.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mapi/mapi.h"

namespace mapi::admin {

using ObjectId = std::uint32_t;
using DeviceId = std::uint32_t;
inline constexpr ObjectId kNoObject = 0;
// In fault and log filters: matches every object.
inline constexpr ObjectId kAnyObject = 0;

enum class ObjectKind { kNone, kStore, kFolder, kMessage, kAttachment };

// --- Property values ----------------------------------------------------------------------
// A typed value as the device side sees it. Strings and binaries are kept as bytes:
// PT_STRING8 without its terminator, PT_UNICODE as UTF-16 code units without terminator.
struct Prop {
  ULONG tag = 0;
  std::int64_t number = 0;  // PT_I2, PT_LONG, PT_BOOLEAN, PT_I8, PT_SYSTIME, PT_ERROR (the SCODE)
  std::vector<BYTE> bytes;  // PT_STRING8, PT_BINARY
  std::u16string text;      // PT_UNICODE

  static Prop Long(ULONG tag, LONG value);
  static Prop Bool(ULONG tag, bool value);
  static Prop I8(ULONG tag, std::int64_t value);
  static Prop Unicode(ULONG tag, std::u16string_view value);
  static Prop String8(ULONG tag, std::string_view value);
  static Prop Binary(ULONG tag, std::vector<BYTE> value);
  static Prop Binary(ULONG tag, std::string_view value);

  ULONG type() const { return PROP_TYPE(tag); }
  LONG AsLong() const { return static_cast<LONG>(number); }
  bool AsBool() const { return number != 0; }
  std::string AsString8() const { return std::string(bytes.begin(), bytes.end()); }
  bool operator==(const Prop&) const = default;
};

// --- Devices and messages ------------------------------------------------------------------
enum class Special { kRoot, kIpmSubtree, kInbox, kOutbox, kSentItems, kDeletedItems };

struct FolderSpec {
  std::u16string name;
  Special parent = Special::kIpmSubtree;
};

struct DeviceOptions {
  // Store properties to leave out, e.g. PR_IPM_WASTEBASKET_ENTRYID: the store then answers
  // that property as PT_ERROR (the folder itself still exists).
  std::vector<ULONG> omitStoreProps;
  // Further folders made with the device, in order (e.g. "Service E-Mail" under the subtree).
  std::vector<FolderSpec> folders;
};

struct AttachmentSpec {
  std::u16string fileName;                // PR_ATTACH_FILENAME_W; left out when empty
  std::optional<std::vector<BYTE>> data;  // PR_ATTACH_DATA_BIN; none: not on the device yet
  std::optional<ULONG> status;            // PR_MSG_STATUS of the attachment
  ULONG method = ATTACH_BY_VALUE;         // PR_ATTACH_METHOD; 0 leaves it out
  std::vector<Prop> props;                // anything else
};

struct MessageSpec {
  // Any properties, bodies included: PR_BODY_A (String8), PR_BODY_W (Unicode), PR_BODY_HTML_*,
  // PR_CE_MIME_TEXT (Binary). Status bits go in PR_MSG_STATUS, flags in PR_MESSAGE_FLAGS.
  std::vector<Prop> props;
  std::vector<AttachmentSpec> attachments;
  std::vector<std::vector<Prop>> recipients;
};

// --- Notifications ----------------------------------------------------------------------------
// One notification of a batch, named by entry-id bytes so that tests can send odd ones.
struct Event {
  ULONG eventType = fnevNewMail;
  std::vector<BYTE> entryId;
  std::vector<BYTE> parentId;
  ULONG objectType = MAPI_MESSAGE;  // fnevObjectCreated
  std::u16string messageClass;      // fnevNewMail
  ULONG messageFlags = 0;           // fnevNewMail
};
// --- Calls ------------------------------------------------------------------------------------
enum class Op {
  kMAPIInitialize,
  kMAPIUninitialize,  // logged, not faultable
  kMAPILogonEx,
  kMAPIAllocateBuffer,
  kOpenMsgStore,
  kSessionOpenEntry,
  kCompareEntryIDs,
  kAdvise,
  kUnadvise,
  kLogoff,
  kGetProps,
  kSetProps,
  kOpenProperty,
  kGetIDsFromNames,
  kOpenEntry,  // on the store or a folder; like kSessionOpenEntry, the object is the entry opened
  kGetContentsTable,
  kGetHierarchyTable,
  kCreateMessage,
  kCopyMessages,
  kDeleteMessages,
  kGetAttachmentTable,
  kOpenAttach,
  kCreateAttach,
  kModifyRecipients,
  kSubmitMessage,
  kSetColumns,  // table calls: the object is the folder or message the table belongs to
  kQueryRows,
  kGetRowCount,
  kStreamRead,  // stream calls: the object owns the property; Call::tags holds its tag
  kStreamWrite,
  kStreamCommit,
  kStreamStat,
  kOnNotify,  // a batch handed to a sink (logged, not faultable)
  // Logged, not faultable: the last Release of a store object or session (the object then
  // goes), and MAPIFreeBuffer (size: the block's size; tags: those of the values in it when
  // the store handed it out as a value array, as they stand when it is freed).
  kRelease,
  kMAPIFreeBuffer,
};
const char* OpName(Op op);

}  // namespace mapi::admin
