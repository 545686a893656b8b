// Property reads that verify what came back and retry for a bounded time, and the locked
// property write.
#pragma once

#include "platform/mapi/mapi.h"

namespace tarnmail {

// Bounds in milliseconds. A bound B gives at most B/100 + 2 attempts, 100 ms apart.
inline constexpr ULONG kNoRetryBound = 0;
inline constexpr ULONG kStatusReadBound = 30000;

// S_OK when every returned value carries a requested tag (any order); a store success with
// no values passes the store's result with count 0. Gives up early while the library is
// being unloaded. Free *values with MAPIFreeBuffer whenever it is non-null, whatever the
// result. count may be null.
HRESULT ReadProps(IMAPIProp* object, const SPropTagArray* tags, ULONG* count, SPropValue** values,
                  ULONG boundMs);
// One property; a store success without its value reads as E_FAIL with no array.
HRESULT ReadProp(IMAPIProp* object, ULONG tag, SPropValue** values, ULONG boundMs = 0);

// PR_MSG_STATUS with bound 30000; *status is 0 when the read failed.
HRESULT ReadMessageStatus(IMAPIProp* message, ULONG* status);
// TRUE when PR_HASATTACH reads (bound 0) as true.
BOOL HasAttachment(IMAPIProp* message);

// SetProps without a problem array, under StoreWriteMutex.
HRESULT WriteProps(IMAPIProp* object, ULONG count, const SPropValue* values);

}  // namespace tarnmail
