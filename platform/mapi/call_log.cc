/*
 * Keeps a bounded, process-wide log of store calls and lets callers read, filter, count, print and
 * clear it. A CallScope lives for the length of one call: its constructor spends the configured
 * call cost and notes the operation, the call's body adds details, and Return, or the destructor
 * if Return never ran, hands the record to RecordCall. The log's mutex guards the records and
 * their numbering, while the on switch and the cost are atomics read without it. The functions in
 * admin work on the same log, so they see a call only once it has returned.
 */
#include "platform/mapi/call_log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <mutex>

#include "platform/ce/kernel.h"
#include "platform/mapi/store_model.h"

namespace mapi::detail {
namespace {

// Old records go first once the log is this long, so that a long simulation stays bounded.
constexpr std::size_t kMaxRecords = 1u << 17;

// Records stand in the order their calls returned, not the order they began, because each is
// appended at the end of its call.
struct Log {
  std::mutex mutex;
  std::deque<admin::Call> calls;
  // Number of the next record. Clearing the log does not reset it, so numbers stay unique for the
  // life of the process.
  std::uint64_t next = 1;
};

// Whether calls are recorded: read by every store call, so a plain global rather than a
// member of the log behind its guard.
constinit std::atomic<bool> g_logOn{true};

// Built on first use, so that it is ready even for a call made while other globals are still being
// constructed.
Log& TheLog() {
  static Log log;
  return log;
}

std::atomic<std::uint32_t> g_callCostUs{0};

// Busy, not asleep: a store call on a device keeps its thread on the processor.
void SpendCallCost(admin::Op op) {
  const std::uint32_t cost = g_callCostUs.load(std::memory_order_relaxed);
  // Allocation, free, release and notification stay free of charge even when a cost is set.
  if (cost == 0 || op == admin::Op::kMAPIAllocateBuffer || op == admin::Op::kOnNotify ||
      op == admin::Op::kRelease || op == admin::Op::kMAPIFreeBuffer) {
    return;
  }
  // A steady clock, so that setting the system time cannot stretch or cut the wait.
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(cost);
  while (std::chrono::steady_clock::now() < until) {
  }
}

// The conditions are joined by and; one left unset lets every call through. Reads only its
// arguments, but callers pass records that live in the log and so must hold its mutex.
bool Wanted(const admin::Call& call, const admin::CallFilter& filter) {
  if (filter.op && *filter.op != call.op) return false;
  if (filter.object != admin::kAnyObject && filter.object != call.object) return false;
  if (filter.thread && *filter.thread != call.thread) return false;
  // One matching tag among the call's tags is enough. A call recorded without tags never matches a
  // tag filter.
  if (filter.tag) {
    bool found = false;
    for (ULONG tag : call.tags) found = found || tag == *filter.tag;
    if (!found) return false;
  }
  return true;
}

}  // namespace

// The name is looked up here, before the caller takes the model's lock.
CallScope::CallScope(admin::Op op, admin::ObjectId object) {
  // Spent before anything else and whether or not the log is on, so that switching the log off
  // does not change the simulated timing.
  SpendCallCost(op);
  call_.op = op;
  call_.object = object;
  logging_ = g_logOn.load(std::memory_order_relaxed);
  if (object != admin::kNoObject && logging_) call_.objectName = ObjectName(object);
}

// For callers that already have the name: no lookup is made, and the name is kept even while the
// log is off.
CallScope::CallScope(admin::Op op, admin::ObjectId object, std::string objectName) {
  SpendCallCost(op);
  call_.op = op;
  call_.object = object;
  call_.objectName = std::move(objectName);
  logging_ = g_logOn.load(std::memory_order_relaxed);
}

// Covers a path that leaves without Return; the record then carries the result call_ holds at that
// point.
CallScope::~CallScope() {
  if (!recorded_) Return(call_.result);
}

void CallScope::Tags(const SPropTagArray* tags) {
  if (!tags || !logging_) return;
  // Adds to the tags already gathered rather than replacing them, hence the sum.
  call_.tags.reserve(call_.tags.size() + tags->cValues);
  for (ULONG i = 0; i < tags->cValues; ++i) call_.tags.push_back(tags->aulPropTag[i]);
}

HRESULT CallScope::Return(HRESULT result) {
  call_.result = result;
  // A second Return still passes its result through but adds no record; call_ may have been moved
  // from by then.
  if (recorded_) return result;
  recorded_ = true;
  // The switch is read again here. A call that began with the log on and ends with it off leaves
  // no record; one that began with it off and ends with it on is recorded, but without tags.
  if (!g_logOn.load(std::memory_order_relaxed)) return result;
  call_.thread = GetCurrentThreadId();
  // The time is that of the call's end, after its cost and its work.
  call_.time = GetTickCount();
  RecordCall(std::move(call_));
  return result;
}

bool CallLogOn() {
  return g_logOn.load(std::memory_order_relaxed);
}

void RecordCall(admin::Call call) {
  Log& log = TheLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  // Numbered under the same lock as the append, so that sequence numbers rise through the log
  // without a swap between threads.
  call.sequence = log.next++;
  // Dropping one before adding one holds the log at 131072 records; gaps at the front show in the
  // sequence numbers.
  if (log.calls.size() >= kMaxRecords) log.calls.pop_front();
  log.calls.push_back(std::move(call));
}

}  // namespace mapi::detail

namespace mapi::admin {

const char* OpName(Op op) {
  switch (op) {
    case Op::kMAPIInitialize:
      return "MAPIInitialize";
    case Op::kMAPIUninitialize:
      return "MAPIUninitialize";
    case Op::kMAPILogonEx:
      return "MAPILogonEx";
    case Op::kMAPIAllocateBuffer:
      return "MAPIAllocateBuffer";
    case Op::kOpenMsgStore:
      return "OpenMsgStore";
    case Op::kSessionOpenEntry:
      return "Session.OpenEntry";
    case Op::kCompareEntryIDs:
      return "CompareEntryIDs";
    case Op::kAdvise:
      return "Advise";
    case Op::kUnadvise:
      return "Unadvise";
    case Op::kLogoff:
      return "Logoff";
    case Op::kGetProps:
      return "GetProps";
    case Op::kSetProps:
      return "SetProps";
    case Op::kOpenProperty:
      return "OpenProperty";
    case Op::kGetIDsFromNames:
      return "GetIDsFromNames";
    case Op::kOpenEntry:
      return "OpenEntry";
    case Op::kGetContentsTable:
      return "GetContentsTable";
    case Op::kGetHierarchyTable:
      return "GetHierarchyTable";
    case Op::kCreateMessage:
      return "CreateMessage";
    case Op::kCopyMessages:
      return "CopyMessages";
    case Op::kDeleteMessages:
      return "DeleteMessages";
    case Op::kGetAttachmentTable:
      return "GetAttachmentTable";
    case Op::kOpenAttach:
      return "OpenAttach";
    case Op::kCreateAttach:
      return "CreateAttach";
    case Op::kModifyRecipients:
      return "ModifyRecipients";
    case Op::kSubmitMessage:
      return "SubmitMessage";
    case Op::kSetColumns:
      return "SetColumns";
    case Op::kQueryRows:
      return "QueryRows";
    case Op::kGetRowCount:
      return "GetRowCount";
    case Op::kStreamRead:
      return "Stream.Read";
    case Op::kStreamWrite:
      return "Stream.Write";
    case Op::kStreamCommit:
      return "Stream.Commit";
    case Op::kStreamStat:
      return "Stream.Stat";
    case Op::kOnNotify:
      return "OnNotify";
    case Op::kRelease:
      return "Release";
    case Op::kMAPIFreeBuffer:
      return "MAPIFreeBuffer";
  }
  return "?";
}

// One line without a line end. Name, tags and interface id appear only when the call has them; the
// remaining fields are always printed.
std::string Describe(const Call& call) {
  char head[160];
  std::snprintf(head, sizeof head, "#%llu t=%u thread=%u %s",
                static_cast<unsigned long long>(call.sequence), call.time, call.thread,
                OpName(call.op));
  std::string text = head;
  if (!call.objectName.empty()) text += " [" + call.objectName + "]";
  if (!call.tags.empty()) {
    text += " tags=";
    for (std::size_t i = 0; i < call.tags.size(); ++i) {
      char tag[16];
      // A comma goes before every tag but the first, so two tags read as tags=0037001F,0E070003.
      std::snprintf(tag, sizeof tag, "%s%08X", i ? "," : "", call.tags[i]);
      text += tag;
    }
  }
  if (call.iid) {
    char iid[24];
    std::snprintf(iid, sizeof iid, " iid=%08X", call.iid->Data1);
    text += iid;
  }
  char tail[112];
  std::snprintf(tail, sizeof tail, " flags=%X size=%u options=%X done=%u -> %08X", call.flags,
                call.size, call.options, call.done, static_cast<unsigned>(call.result));
  return text + tail;
}

// Hands out a copy, so the caller can walk it without the lock while other threads go on
// recording.
std::vector<Call> CallLog() {
  detail::Log& log = detail::TheLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  return std::vector<Call>(log.calls.begin(), log.calls.end());
}

std::vector<Call> FindCalls(const CallFilter& filter) {
  detail::Log& log = detail::TheLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  std::vector<Call> found;
  for (const Call& call : log.calls) {
    if (detail::Wanted(call, filter)) found.push_back(call);
  }
  return found;
}

std::size_t CountCalls(const CallFilter& filter) {
  detail::Log& log = detail::TheLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  std::size_t count = 0;
  for (const Call& call : log.calls) count += detail::Wanted(call, filter) ? 1 : 0;
  return count;
}

// Only the records go; the numbering continues where it was.
void ClearCallLog() {
  detail::Log& log = detail::TheLog();
  std::lock_guard<std::mutex> lock(log.mutex);
  log.calls.clear();
}

// Records made earlier stay readable after the log is switched off.
void SetCallLogging(bool on) {
  detail::g_logOn.store(on);
}

void SetCallCost(std::uint32_t microseconds) {
  detail::g_callCostUs.store(microseconds);
}

std::string DumpCallLog() {
  std::string text;
  // Formats from CallLog's copy, so the mutex is not held while the text is built.
  for (const Call& call : CallLog()) text += Describe(call) + "\n";
  return text;
}

}  // namespace mapi::admin
