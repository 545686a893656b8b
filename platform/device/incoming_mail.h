// How mail from the server becomes a store message: which properties, bodies and status bits
// it gets, and which of them wait on the server while the message is only partly down.
//
// Bodies: text/plain in UTF-16 goes to PR_BODY_W, other text/plain to PR_BODY_A as its bytes
// came; text/plain sent quoted-printable keeps the raw MIME text (0x81030102) beside a
// PR_BODY_W; text/html goes to PR_BODY_HTML_W (UTF-16) or PR_BODY_HTML_A. The status bits
// kMsgStatusRawMime, kMsgStatusPlainBody and kMsgStatusHtmlBody say which exist.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/device/mail_message.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/msg_status.h"

namespace device {

// Every bit the device keeps in line with what it holds.
inline constexpr ULONG kStatusManagedMask = kMsgStatusIncompleteMask | MSGSTATUS_REMOTE_DOWNLOAD |
                                            kMsgStatusAttachmentRequested | kMsgStatusRawMime |
                                            kMsgStatusPlainBody | kMsgStatusHtmlBody;

struct ImportPlan {
  std::vector<mapi::admin::Prop> envelope;  // subject, sender, class, flags, content class
  std::vector<mapi::admin::Prop> bodies;    // body properties
  ULONG bodyStatus = 0;                     // their status bits
  std::vector<std::vector<mapi::admin::Prop>> recipients;
  std::vector<mapi::admin::AttachmentSpec> attachments;  // complete
  std::u16string subject;
};

ImportPlan PlanImport(const MailMessage& mail, std::string_view raw);
// What a message that could not be read becomes: its raw text, nothing trusted from it.
ImportPlan PlanUnreadable(std::string_view raw);

// "urn:content-class:custom.X" is the class "IPM.Note.Custom.X" (or "X" itself when it is
// already an IPM class, as "IPM.Note" is); any other content class or none is "IPM.Note".
std::u16string MessageClassFor(std::string_view contentClass);
// "SM:" in front and a ";CN=" field: what the transport's peers exchange.
bool IsTransportSubject(std::u16string_view subject);

}  // namespace device
