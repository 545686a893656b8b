// Fault injection as the store's objects consult it. The controls themselves are in admin.h.
#pragma once

#include <optional>

#include "platform/mapi/store_values.h"

namespace mapi::detail {

enum class Verdict { kProceed, kFail, kNoObject };
struct CallVerdict {
  Verdict verdict = Verdict::kProceed;
  HRESULT result = S_OK;
};

// The call goes on as usual (no fault acts on it).
inline bool Proceeds(const CallVerdict& verdict) {
  return verdict.verdict == Verdict::kProceed;
}

// Some fault is registered: a call may be failed, or an action run, by CheckCall.
bool FaultsInjected();
// Counts the call against every fault on op and object and says what the call does.
CallVerdict CheckCall(admin::Op op, admin::ObjectId object);
// The error a read of the property must answer, counting the read; none when it reads normally.
std::optional<SCODE> TakePropertyError(admin::ObjectId object, ULONG tag);
// The most bytes one stream transfer may move; 0 for no limit.
// The bytes a transfer of wanted bytes on the object's property may move: wanted itself unless
// a stream limit cuts it, which then counts as a hit of that fault.
std::size_t StreamLimit(admin::ObjectId object, ULONG tag, std::size_t wanted);
std::optional<HRESULT> HierarchyEnd(admin::ObjectId folder);
LONG RowCountDelta(admin::ObjectId object);
std::optional<ULONG> ReportedType(admin::ObjectId object);
// Counts one buffer allocation; true when it must fail.
bool AllocationFails();

}  // namespace mapi::detail
