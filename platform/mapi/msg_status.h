// The bits of PR_MSG_STATUS that the library and the device agree on, one name each. The
// device keeps them in line with what it holds of a message; the library reads them to find
// a message's bodies and whether it is wholly on the device, and sets the request bits to ask
// for the rest.
#pragma once

#include "platform/ce/types.h"

// Which bodies the message has.
inline constexpr ULONG kMsgStatusRawMime = 0x08000000;    // the raw MIME text (PR_CE_MIME_TEXT)
inline constexpr ULONG kMsgStatusPlainBody = 0x10000000;  // PR_BODY_A or PR_BODY_W
inline constexpr ULONG kMsgStatusHtmlBody = 0x80000000;   // PR_BODY_HTML_A or PR_BODY_HTML_W

// Not wholly on the device yet.
inline constexpr ULONG kMsgStatusHeadersOnly = 0x00010000;  // the message's own parts wait
// On an attachment: its data waits. Cleared wherever MSGSTATUS_REMOTE_DOWNLOAD is set.
inline constexpr ULONG kMsgStatusAttachmentPending = 0x00080000;
inline constexpr ULONG kMsgStatusPartPending = 0x00100000;         // never set by this device
inline constexpr ULONG kMsgStatusAttachmentsPending = 0x04000000;  // on a message
inline constexpr ULONG kMsgStatusIncompleteMask =
    kMsgStatusHeadersOnly | kMsgStatusAttachmentPending | kMsgStatusPartPending |
    kMsgStatusAttachmentsPending;

// What the library gives a message it submits; what the transport makes of it is the device's.
inline constexpr ULONG kMsgStatusOutgoing = 0x00020000;

// Requests to the device: fetch the object from the server, and (on a message) the download of
// its first attachment has been asked for.
inline constexpr ULONG MSGSTATUS_REMOTE_DOWNLOAD = 0x00001000;
inline constexpr ULONG kMsgStatusAttachmentRequested = 0x00200000;
