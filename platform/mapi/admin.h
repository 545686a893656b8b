// The store's administration: devices and their stores, folder trees, messages put in from
// the device side, fault injection, the call log and leak counters. Used by the simulated
// device and by tests; the library never includes it.
//
// Objects (stores, folders, messages, attachments) are named by an ObjectId that is unique in
// the process and never reused, so an id of a deleted object stays dead. All functions are
// safe to call from any thread. None of them waits, and none calls into a sink while holding
// the store's locks. The value types it takes and gives (ids, Prop, the specs, Event, Op) are
// in store_values.h.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mapi/mapi.h"
#include "platform/mapi/store_values.h"
#include "platform/mapi/tags.h"

namespace mapi::admin {

// --- Devices and stores ---------------------------------------------------------------------
// A device with one store holding Root, "IPM_SUBTREE" under it and, under the subtree,
// "Inbox", "Outbox", "Sent Items" and "Deleted Items". Nothing is notified.
DeviceId CreateDevice(const DeviceOptions& options = {});
// Forgets the device and its store; open objects of it answer MAPI_E_NOT_FOUND.
void DestroyDevice(DeviceId device);
// The device that MAPILogonEx opens. 0: none chosen (the provider, if any, is asked).
void SetCurrentDevice(DeviceId device);
DeviceId CurrentDevice();
// Asked by MAPILogonEx when no current device is set; its answer becomes current. Without a
// provider (or when it answers 0) MAPILogonEx makes a plain device with CreateDevice().
void SetDefaultDeviceProvider(std::function<DeviceId()> provider);
// Destroys every device, drops every advise, clears faults, the call log, the submit handler,
// the MAPIInitialize count and the current device. The default device provider is process
// wiring and stays. Live objects and buffers are not touched (their counters keep counting);
// object ids are never reused.
void Reset();

ObjectId StoreOf(DeviceId device);
ObjectId SpecialFolder(DeviceId device, Special which);
DeviceId DeviceOf(ObjectId object);

// --- Folders ----------------------------------------------------------------------------------
// raiseCreated: every advise that wants fnevObjectCreated hears of the new folder.
ObjectId CreateFolder(ObjectId parent, std::u16string_view name, bool raiseCreated = true);
// A direct subfolder by name, compared without regard to case; kNoObject when there is none.
ObjectId FindFolder(ObjectId parent, std::u16string_view name);
// Direct children in table order (creation order).
std::vector<ObjectId> Subfolders(ObjectId folder);
std::vector<ObjectId> Contents(ObjectId folder);

// --- Messages ---------------------------------------------------------------------------------
enum class Arrival {
  kSilent,         // nothing is notified
  kNewMail,        // fnevNewMail, as mail the device's transport delivers
  kObjectCreated,  // fnevObjectCreated with MAPI_MESSAGE, as a message something created
};

ObjectId AddMessage(ObjectId folder, const MessageSpec& spec, Arrival arrival = Arrival::kSilent);
inline ObjectId DeliverMessage(ObjectId folder, const MessageSpec& spec) {
  return AddMessage(folder, spec, Arrival::kNewMail);
}
ObjectId AddAttachment(ObjectId message, const AttachmentSpec& spec);
// Moves (or copies) a message from the device side; the moved message keeps its id.
// kNoObject on failure. The arrival decides what the destination's advises hear.
ObjectId MoveMessage(ObjectId message, ObjectId destination, Arrival arrival = Arrival::kSilent);
ObjectId CopyMessage(ObjectId message, ObjectId destination, Arrival arrival = Arrival::kSilent);
// Deletes a message or folder (with its contents) for good; open objects answer not-found.
bool DeleteObject(ObjectId object);

// --- Reading back and changing any object --------------------------------------------------
bool Exists(ObjectId object);
ObjectKind KindOf(ObjectId object);
ObjectId ParentOf(ObjectId object);  // the message of an attachment, the folder of a message
// Stored and computed properties (PR_ENTRYID, PR_PARENT_ENTRYID, PR_HASATTACH, PR_ATTACH_NUM,
// PR_ATTACH_SIZE, PR_DISPLAY_NAME_W of folders, the store's folder ids).
std::optional<Prop> GetProp(ObjectId object, ULONG tag);
std::vector<Prop> StoredProps(ObjectId object);
std::optional<LONG> GetLong(ObjectId object, ULONG tag);
std::optional<std::u16string> GetUnicode(ObjectId object, ULONG tag);
// The bytes a stream on the property reads (string properties as their code units).
std::optional<std::vector<BYTE>> GetStreamBytes(ObjectId object, ULONG tag);
// Device-side writes: nothing is notified and nothing is logged.
bool SetProps(ObjectId object, const std::vector<Prop>& props);
bool DeleteProp(ObjectId object, ULONG tag);
std::vector<ObjectId> Attachments(ObjectId message);
std::vector<std::vector<Prop>> Recipients(ObjectId message);
bool IsSubmitted(ObjectId message);

std::vector<BYTE> EntryIdOf(ObjectId object);
// kNoObject for bytes that name no object of any device.
ObjectId FromEntryId(const BYTE* bytes, std::size_t size);
inline ObjectId FromEntryId(const std::vector<BYTE>& id) {
  return FromEntryId(id.data(), id.size());
}

// The id a named property got from GetIDsFromNames (0 when never registered).
ULONG NamedPropId(DeviceId device, const GUID& guid, std::u16string_view name);

// Called (on the submitting thread, with no store lock held) after SubmitMessage marked a
// message submitted. The device's transport takes it from there.
void SetSubmitHandler(std::function<void(DeviceId device, ObjectId message)> handler);

// --- Notifications ----------------------------------------------------------------------------
// The event the store raises for an object now in the store.
Event EventFor(ObjectId object, ULONG eventType);
// Queues the events together on every advise of the device whose mask wants them; they reach
// each sink as one batch unless earlier ones are still pending (then all go together).
void RaiseEvents(DeviceId device, const std::vector<Event>& events);
// While held, notifications pile up and nothing is posted; releasing posts them (a batch per
// advise).
void HoldNotifications(DeviceId device, bool hold);
std::size_t AdviseCount(DeviceId device);
std::size_t PendingNotifications(DeviceId device);
// Batches their sinks have seen and the next raised event frees (on the raising thread).
std::size_t SpentNotificationBatches();

// --- Faults -----------------------------------------------------------------------------------
using FaultId = std::uint32_t;
inline constexpr unsigned kForever = 0xFFFFFFFFu;

// Matching calls are counted from 1; calls nth .. nth+count-1 fail with result (nothing is
// done, out-pointers are null). Session and global calls (MAPIInitialize, MAPILogonEx,
// MAPIAllocateBuffer) have no object and match only kAnyObject. Bad arguments are refused
// before a call is counted.
FaultId FailCall(Op op, ObjectId object, unsigned nth, HRESULT result, unsigned count = 1);
// Those calls answer result (a success code) and hand out no object: no folder, message,
// table, row set, attachment, stream, store or session.
FaultId SucceedWithoutObject(Op op, ObjectId object, unsigned nth, unsigned count = 1,
                             HRESULT result = S_OK);
// The nth matching call runs action on the calling thread before it goes on as usual (no store
// lock is held; the call itself is not changed). For a test that must change the world at an
// exact point of a caller's work, e.g. between two batches of a table read.
FaultId RunBeforeCall(Op op, ObjectId object, unsigned nth, std::function<void()> action);
// The next reads of the property (GetProps and table rows) answer it as PT_ERROR with error.
FaultId PropertyError(ObjectId object, ULONG tag, unsigned reads, SCODE error = MAPI_E_NOT_FOUND);
// Streams on the object's property (tag 0: any) move at most maxBytes (0: no limit) per Read or
// Write; only a transfer it cuts short counts as a hit.
FaultId LimitStreamTransfer(ObjectId object, ULONG tag, ULONG maxBytes);
// A hierarchy table of the folder answers result from QueryRows once its rows are read,
// instead of an empty row set.
FaultId EndHierarchyTable(ObjectId folder, HRESULT result = MAPI_E_TABLE_END_3FA);
// A table of the object reports delta more rows from GetRowCount once QueryRows was called.
FaultId ChangeRowCountAfterRead(ObjectId object, LONG delta);
// OpenEntry of the object reports objectType; the object handed out serves that type's
// interface, and calls it does not support answer MAPI_E_NO_SUPPORT.
FaultId OpenAsType(ObjectId object, ULONG objectType);
// MAPIAllocateBuffer (and MAPIAllocateMore, and every buffer the store returns) fails at
// its nth use, for count uses.
FaultId FailAllocation(unsigned nth, unsigned count = 1);
void RemoveFault(FaultId fault);
void ClearFaults();
// How many calls a fault has acted on.
unsigned FaultHits(FaultId fault);

// --- The call log -----------------------------------------------------------------------------
struct Call {
  std::uint64_t sequence = 0;
  Op op = Op::kGetProps;
  ObjectId object = kNoObject;  // the store object; kNoObject for global calls and sessions
  std::string objectName;       // e.g. "folder Inbox", "message 12", "session 1"
  std::vector<ULONG> tags;      // tags asked for, written, opened or set as columns
  ULONG flags = 0;
  ULONG size = 0;          // bytes asked (streams, buffers), rows asked, entries given, name count
  ULONG options = 0;       // OpenProperty: the interface options (STGM_*)
  std::optional<IID> iid;  // the interface id the call was given, when it was given one
  ULONG done = 0;          // bytes moved, rows or values returned
  HRESULT result = S_OK;
  DWORD thread = 0;  // GetCurrentThreadId
  DWORD time = 0;    // GetTickCount
};
std::string Describe(const Call& call);

struct CallFilter {
  std::optional<Op> op;
  ObjectId object = kAnyObject;
  std::optional<ULONG> tag;  // the call's tags contain it
  std::optional<DWORD> thread;
};
// The log keeps the latest 131072 calls; older ones are dropped first.
std::vector<Call> CallLog();
std::vector<Call> FindCalls(const CallFilter& filter);
std::size_t CountCalls(const CallFilter& filter);
inline std::size_t CountCalls(Op op, ObjectId object = kAnyObject) {
  return CountCalls(CallFilter{op, object, std::nullopt, std::nullopt});
}
void ClearCallLog();
// On by default and again after Reset(). Off, calls are neither logged nor named: benchmarks
// measure the store without its test log, and turn it on only where they count calls.
void SetCallLogging(bool on);
// Every store call (not buffer allocations and frees, not last releases, not the batches
// handed to sinks) spends this long on the calling thread, busy, as a device's store would,
// before it does its work: 0 (the default, and again after Reset()) for none. Benchmarks compare
// the library with direct store calls at a realistic cost per call, where the in-memory store's
// fraction of a microsecond would let any hand-off dominate.
void SetCallCost(std::uint32_t microseconds);
// The whole log, one call a line, for failure messages.
std::string DumpCallLog();

// --- Counters ---------------------------------------------------------------------------------
// Interface objects handed out and not yet released: sessions, store objects, tables and
// streams (the library's sinks are not the store's and are not counted).
long LiveObjects();
// Buffers from MAPIAllocateBuffer (and the store's own returned buffers) not yet freed.
long LiveBuffers();
long InitializeCount();
// Nodes of messages the library deleted that wait for the next AddMessage to free them (at
// most a fixed number wait; the deleting call frees the rest itself).
std::size_t NodesAwaitingFree();

}  // namespace mapi::admin
