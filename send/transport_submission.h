// Building and submitting one outgoing transport message in the outgoing folder.
#pragma once

#include "platform/mapi/mapi.h"
#include "store/store_write_lock.h"

namespace tarnmail {

// Opens the outgoing folder and, holding SendMutex, creates the message, writes it with
// SetOutgoingProps and submits it. A message that fails after its creation is deleted for
// good; the result is always the failed step's code, never the clean-up's. A folder lookup
// that succeeds without a folder sends nothing and fails with E_FAIL.
HRESULT SubmitTransportMessage(const WCHAR* recipients, const WCHAR* subject,
                               const WCHAR* messageClass, const void* data, ULONG byteCount,
                               BOOL asAttachment, const WCHAR* fileName);

// Every write on the new message, in order: the envelope (flags, status, subject, class and
// contentClassLine, which goes with a class only and may be null) in one call, the two named send
// flags when both are registered (their result ignored), the recipients, then the payload as body
// or attachment. smallWrites, when given, is released before the payload's bytes are streamed.
HRESULT SetOutgoingProps(IMessage* message, const WCHAR* recipients, const WCHAR* subject,
                         const WCHAR* messageClass, const WCHAR* contentClassLine, const void* data,
                         ULONG byteCount, BOOL asAttachment, const WCHAR* fileName,
                         StoreWriteLock* smallWrites = nullptr);

}  // namespace tarnmail
