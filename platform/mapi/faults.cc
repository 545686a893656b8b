/*
 * Holds the list of injected faults and answers the store's questions about them. The admin
 * functions each fill in a Fault of one kind and register it through Add; the store's calls then
 * ask the query for their kind, which searches the list under the registry's mutex. Call, action
 * and allocation faults act in a window of matching uses kept by CountUse, a property error has a
 * number of reads left, and the other kinds act until removed. Each query first tests g_faultCount
 * and leaves without locking when nothing is registered.
 */
#include "platform/mapi/faults.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/mapi/admin.h"

namespace mapi::detail {
namespace {

using admin::FaultId;
using admin::ObjectId;
using admin::Op;

// Decides which query looks at a fault and which of its fields count; the others keep their
// defaults and are not read.
enum class Kind {
  kCall,
  kNoObject,
  kPropertyError,
  kStreamLimit,
  kHierarchyEnd,
  kRowCount,
  kOpenAs,
  kAllocation,
  kAction
};

struct Fault {
  FaultId id = 0;
  Kind kind = Kind::kCall;
  Op op = Op::kGetProps;
  ObjectId object = admin::kAnyObject;
  ULONG tag = 0;
  // The first matching use to act on, counted from 1, and how many uses in a row from there. Read
  // only for the kinds that go through CountUse.
  unsigned nth = 1;
  unsigned count = 1;
  unsigned seen = 0;  // matching calls so far
  unsigned hits = 0;  // calls acted on
  HRESULT result = S_OK;
  ULONG value = 0;  // reads left, byte limit, reported type
  LONG delta = 0;
  std::function<void()> action;  // kAction
};

struct Registry {
  std::mutex mutex;
  std::vector<Fault> faults;
  // Ids are not handed out again after a removal or a clear, so an old id cannot reach a newer
  // fault.
  FaultId next = 1;
};

// The number of faults, kept beside the list under its mutex so that the store's every call
// can skip the lock while nothing is injected (the usual case, and every benchmark's); a
// plain global, so that the check costs no look at the registry's guard either.
constinit std::atomic<std::size_t> g_faultCount{0};

Registry& TheRegistry() {
  static Registry registry;
  return registry;
}

// True when no fault is registered; the caller then proceeds as if it had found none.
bool NoFaults() {
  // Acquire pairs with the release stores made under the mutex in Add, RemoveFault and
  // ClearFaults.
  return g_faultCount.load(std::memory_order_acquire) == 0;
}

bool Matches(const Fault& fault, ObjectId object) {
  return fault.object == admin::kAnyObject || fault.object == object;
}

// Counts one matching use; true when this use falls in nth .. nth+count-1.
bool CountUse(Fault& fault) {
  // With nth 3 and count 2, uses 1 and 2 stop at the first test, uses 3 and 4 act, and use 5 stops
  // at the second because 5 - 3 is not below 2. The first test must come first: it keeps the
  // unsigned subtraction from wrapping.
  ++fault.seen;
  if (fault.seen < fault.nth) return false;
  if (fault.count != admin::kForever && fault.seen - fault.nth >= fault.count) return false;
  ++fault.hits;
  return true;
}

FaultId Add(Fault fault) {
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  fault.id = registry.next++;
  // With nth left at 0 and count 1, the first use would already give 1 - 0 >= 1 in CountUse and
  // the fault would never act.
  if (fault.nth == 0) fault.nth = 1;
  registry.faults.push_back(fault);
  g_faultCount.store(registry.faults.size(), std::memory_order_release);
  return fault.id;
}

}  // namespace

bool FaultsInjected() {
  return !NoFaults();
}

// Must be called without the model's lock when an action may use the store, since actions run on
// this thread before the verdict is returned.
CallVerdict CheckCall(Op op, ObjectId object) {
  if (NoFaults()) return CallVerdict{};
  Registry& registry = TheRegistry();
  CallVerdict verdict;
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard<std::mutex> lock(registry.mutex);
    for (Fault& fault : registry.faults) {
      const bool acts = fault.kind == Kind::kCall || fault.kind == Kind::kNoObject;
      // Only the call kinds and actions depend on op; the rest have queries of their own and are
      // passed over here.
      if ((!acts && fault.kind != Kind::kAction) || fault.op != op || !Matches(fault, object)) {
        continue;
      }
      // Every fault counts the call, so that several on one operation keep their own order.
      if (!CountUse(fault)) continue;
      if (fault.kind == Kind::kAction) {
        // Copied, not referenced: the action may remove its own fault, which would destroy the
        // function while it runs.
        actions.push_back(fault.action);
      } else if (verdict.verdict == Verdict::kProceed) {
        // The first acting fault in order of registration sets the verdict. Later ones have still
        // been counted and have a hit, though their result is not used.
        verdict.verdict = fault.kind == Kind::kCall ? Verdict::kFail : Verdict::kNoObject;
        verdict.result = fault.result;
      }
    }
  }
  // Outside the registry's lock, so that an action may set or remove faults.
  for (const auto& action : actions) action();
  return verdict;
}

// A fault with its reads used up stays in the list, so FaultHits still answers, but is skipped
// here and a later fault on the same property can act. With 2 reads, value goes 2, 1, 0 and the
// third read finds nothing.
std::optional<SCODE> TakePropertyError(ObjectId object, ULONG tag) {
  if (NoFaults()) return std::nullopt;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (Fault& fault : registry.faults) {
    if (fault.kind != Kind::kPropertyError || fault.tag != tag || !Matches(fault, object) ||
        fault.value == 0) {
      continue;
    }
    if (fault.value != admin::kForever) --fault.value;
    ++fault.hits;
    return fault.result;
  }
  return std::nullopt;
}

std::size_t StreamLimit(ObjectId object, ULONG tag, std::size_t wanted) {
  if (NoFaults()) return wanted;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (Fault& fault : registry.faults) {
    if (fault.kind == Kind::kStreamLimit && Matches(fault, object) &&
        (fault.tag == 0 || fault.tag == tag)) {
      // The first matching fault decides even when it cuts nothing. A limit of 512 turns a wanted
      // 4096 into 512 and counts a hit; a wanted 100 passes whole without one. A limit of 0 cuts
      // nothing.
      if (fault.value == 0 || fault.value >= wanted) return wanted;
      ++fault.hits;
      return fault.value;
    }
  }
  return wanted;
}

std::optional<HRESULT> HierarchyEnd(ObjectId folder) {
  if (NoFaults()) return std::nullopt;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  // The first match wins and is not used up: it answers each time until it is removed.
  for (Fault& fault : registry.faults) {
    if (fault.kind == Kind::kHierarchyEnd && Matches(fault, folder)) {
      ++fault.hits;
      return fault.result;
    }
  }
  return std::nullopt;
}

LONG RowCountDelta(ObjectId object) {
  if (NoFaults()) return 0;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (Fault& fault : registry.faults) {
    if (fault.kind == Kind::kRowCount && Matches(fault, object)) {
      ++fault.hits;
      return fault.delta;
    }
  }
  return 0;
}

std::optional<ULONG> ReportedType(ObjectId object) {
  if (NoFaults()) return std::nullopt;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (Fault& fault : registry.faults) {
    if (fault.kind == Kind::kOpenAs && Matches(fault, object)) {
      ++fault.hits;
      return fault.value;
    }
  }
  return std::nullopt;
}

bool AllocationFails() {
  if (NoFaults()) return false;
  Registry& registry = TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  bool fails = false;
  for (Fault& fault : registry.faults) {
    // No early exit, so that every allocation fault counts this allocation and keeps its own
    // window.
    if (fault.kind == Kind::kAllocation && CountUse(fault)) fails = true;
  }
  return fails;
}

}  // namespace mapi::detail

namespace mapi::admin {

using detail::Fault;
using detail::Kind;

FaultId FailCall(Op op, ObjectId object, unsigned nth, HRESULT result, unsigned count) {
  Fault fault;
  fault.kind = Kind::kCall;
  fault.op = op;
  fault.object = object;
  fault.nth = nth;
  fault.count = count;
  fault.result = result;
  return detail::Add(fault);
}

// Callers that see the verdict stop before making their object and return result, so a success
// code here comes with a null output pointer.
FaultId SucceedWithoutObject(Op op, ObjectId object, unsigned nth, unsigned count, HRESULT result) {
  Fault fault;
  fault.kind = Kind::kNoObject;
  fault.op = op;
  fault.object = object;
  fault.nth = nth;
  fault.count = count;
  fault.result = result;
  return detail::Add(fault);
}

// Acts once, on the nth matching call, as count keeps its default of 1.
FaultId RunBeforeCall(Op op, ObjectId object, unsigned nth, std::function<void()> action) {
  Fault fault;
  fault.kind = Kind::kAction;
  fault.op = op;
  fault.object = object;
  fault.nth = nth;
  fault.action = std::move(action);
  return Add(std::move(fault));
}

FaultId PropertyError(ObjectId object, ULONG tag, unsigned reads, SCODE error) {
  Fault fault;
  fault.kind = Kind::kPropertyError;
  fault.object = object;
  fault.tag = tag;
  fault.value = reads;
  fault.result = error;
  return detail::Add(fault);
}

FaultId LimitStreamTransfer(ObjectId object, ULONG tag, ULONG maxBytes) {
  Fault fault;
  fault.kind = Kind::kStreamLimit;
  fault.object = object;
  fault.tag = tag;
  fault.value = maxBytes;
  return detail::Add(fault);
}

FaultId EndHierarchyTable(ObjectId folder, HRESULT result) {
  Fault fault;
  fault.kind = Kind::kHierarchyEnd;
  fault.object = folder;
  fault.result = result;
  return detail::Add(fault);
}

FaultId ChangeRowCountAfterRead(ObjectId object, LONG delta) {
  Fault fault;
  fault.kind = Kind::kRowCount;
  fault.object = object;
  fault.delta = delta;
  return detail::Add(fault);
}

FaultId OpenAsType(ObjectId object, ULONG objectType) {
  Fault fault;
  fault.kind = Kind::kOpenAs;
  fault.object = object;
  fault.value = objectType;
  return detail::Add(fault);
}

// Takes no object: allocations are counted across the whole process.
FaultId FailAllocation(unsigned nth, unsigned count) {
  Fault fault;
  fault.kind = Kind::kAllocation;
  fault.nth = nth;
  fault.count = count;
  return detail::Add(fault);
}

// An unknown id removes nothing. The hits go with the fault, so read FaultHits first.
void RemoveFault(FaultId id) {
  detail::Registry& registry = detail::TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  std::erase_if(registry.faults, [id](const Fault& fault) { return fault.id == id; });
  detail::g_faultCount.store(registry.faults.size(), std::memory_order_release);
}

void ClearFaults() {
  detail::Registry& registry = detail::TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  registry.faults.clear();
  detail::g_faultCount.store(0, std::memory_order_release);
}

// Gives 0 both for a fault that has not acted and for an id no longer in the list.
unsigned FaultHits(FaultId id) {
  detail::Registry& registry = detail::TheRegistry();
  std::lock_guard<std::mutex> lock(registry.mutex);
  for (const Fault& fault : registry.faults) {
    if (fault.id == id) return fault.hits;
  }
  return 0;
}

}  // namespace mapi::admin
