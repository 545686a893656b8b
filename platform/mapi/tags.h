// Property tags of the store that the library and the device use.
#pragma once

#include "platform/mapi/mapi.h"

// These constants pair a property id in the high 16 bits with a value type in the low 16, so a tag
// alone tells how its value is held. PR_BODY_A and PR_BODY_W share id 0x1000: type 0x001E makes
// the first 8-bit text, 0x001F the second UTF-16. Code that wants the other text form swaps the
// low half with CHANGE_PROP_TYPE, as the default table columns do.
inline constexpr ULONG PR_MESSAGE_CLASS_W = 0x001A001F;
inline constexpr ULONG PR_SUBJECT_W = 0x0037001F;
inline constexpr ULONG PR_SENDER_EMAIL_ADDRESS_W = 0x0C1F001F;
inline constexpr ULONG PR_RECIPIENT_TYPE = 0x0C150003;
inline constexpr ULONG PR_MESSAGE_FLAGS = 0x0E070003;
inline constexpr ULONG PR_PARENT_ENTRYID = 0x0E090102;
inline constexpr ULONG PR_MSG_STATUS = 0x0E170003;
inline constexpr ULONG PR_HASATTACH = 0x0E1B000B;
inline constexpr ULONG PR_ATTACH_SIZE = 0x0E200003;
inline constexpr ULONG PR_ATTACH_NUM = 0x0E210003;
inline constexpr ULONG PR_ENTRYID = 0x0FFF0102;
inline constexpr ULONG PR_BODY_A = 0x1000001E;
inline constexpr ULONG PR_BODY_W = 0x1000001F;
inline constexpr ULONG PR_BODY_HTML_A = 0x1013001E;
inline constexpr ULONG PR_BODY_HTML_W = 0x1013001F;
inline constexpr ULONG PR_DISPLAY_NAME_W = 0x3001001F;
inline constexpr ULONG PR_ADDRTYPE_W = 0x3002001F;
inline constexpr ULONG PR_EMAIL_ADDRESS_W = 0x3003001F;
// Type 0x0102 is binary, so the data is held as counted bytes and may contain zeros.
inline constexpr ULONG PR_ATTACH_DATA_BIN = 0x37010102;
inline constexpr ULONG PR_ATTACH_FILENAME_W = 0x3704001F;
inline constexpr ULONG PR_ATTACH_METHOD = 0x37050003;
inline constexpr ULONG PR_IPM_SUBTREE_ENTRYID = 0x35E00102;
inline constexpr ULONG PR_IPM_WASTEBASKET_ENTRYID = 0x35E30102;
inline constexpr ULONG PR_IPM_SENTMAIL_ENTRYID = 0x35E40102;
// Device-specific store properties.
inline constexpr ULONG PR_CE_OUTBOX_ENTRYID = 0x81040102;
// Ids from 0x8000 up lie in MAPI's range for named properties, so the same number can mean another
// property in another store.
inline constexpr ULONG PR_CE_INBOX_ENTRYID = 0x81060102;
inline constexpr ULONG PR_CE_MIME_TEXT = 0x81030102;
inline constexpr ULONG PR_CE_CONTENT_CLASS_LINE_W = 0x8110001F;
inline constexpr ULONG PR_CE_TAKEN = 0x8112000B;

// The folder under the IPM subtree that the device's synchronisation service keeps transport
// mail in.
inline constexpr WCHAR kServiceFolderName[] = u"Service E-Mail";
