// Placeholder bodies until the store is in.
#include "platform/mapi/admin.h"

namespace mapi::admin {

void DestroyDevice(DeviceId) {}
void SetCurrentDevice(DeviceId) {}
DeviceId CurrentDevice() {
  return {};
}
void SetDefaultDeviceProvider(std::function<DeviceId()>) {}
void Reset() {}
ObjectId StoreOf(DeviceId) {
  return {};
}
ObjectId SpecialFolder(DeviceId, Special) {
  return {};
}
DeviceId DeviceOf(ObjectId) {
  return {};
}
ObjectId CreateFolder(ObjectId, std::u16string_view, bool) {
  return {};
}
ObjectId FindFolder(ObjectId, std::u16string_view) {
  return {};
}
std::vector<ObjectId> Subfolders(ObjectId) {
  return {};
}
std::vector<ObjectId> Contents(ObjectId) {
  return {};
}
ObjectId AddMessage(ObjectId, const MessageSpec&, Arrival) {
  return {};
}
ObjectId AddAttachment(ObjectId, const AttachmentSpec&) {
  return {};
}
ObjectId MoveMessage(ObjectId, ObjectId, Arrival) {
  return {};
}
ObjectId CopyMessage(ObjectId, ObjectId, Arrival) {
  return {};
}
bool DeleteObject(ObjectId) {
  return {};
}
bool Exists(ObjectId) {
  return {};
}
ObjectKind KindOf(ObjectId) {
  return {};
}
ObjectId ParentOf(ObjectId) {
  return {};
}
std::optional<Prop> GetProp(ObjectId, ULONG) {
  return {};
}
std::vector<Prop> StoredProps(ObjectId) {
  return {};
}
std::optional<LONG> GetLong(ObjectId, ULONG) {
  return {};
}
std::optional<std::u16string> GetUnicode(ObjectId, ULONG) {
  return {};
}
std::optional<std::vector<BYTE>> GetStreamBytes(ObjectId, ULONG) {
  return {};
}
bool SetProps(ObjectId, const std::vector<Prop>&) {
  return {};
}
bool DeleteProp(ObjectId, ULONG) {
  return {};
}
std::vector<ObjectId> Attachments(ObjectId) {
  return {};
}
std::vector<std::vector<Prop>> Recipients(ObjectId) {
  return {};
}
bool IsSubmitted(ObjectId) {
  return {};
}
std::vector<BYTE> EntryIdOf(ObjectId) {
  return {};
}
ObjectId FromEntryId(const BYTE*, std::size_t) {
  return {};
}
ULONG NamedPropId(DeviceId, const GUID&, std::u16string_view) {
  return {};
}
void SetSubmitHandler(std::function<void(DeviceId, ObjectId message)>) {}
Event EventFor(ObjectId, ULONG) {
  return {};
}
void RaiseEvents(DeviceId, const std::vector<Event>&) {}
void HoldNotifications(DeviceId, bool) {}
std::size_t AdviseCount(DeviceId) {
  return {};
}
std::size_t PendingNotifications(DeviceId) {
  return {};
}
const char* OpName(Op) {
  return {};
}
FaultId FailCall(Op, ObjectId, unsigned, HRESULT, unsigned) {
  return {};
}
FaultId SucceedWithoutObject(Op, ObjectId, unsigned, unsigned, HRESULT) {
  return {};
}
FaultId PropertyError(ObjectId, ULONG, unsigned, SCODE) {
  return {};
}
FaultId LimitStreamTransfer(ObjectId, ULONG, ULONG) {
  return {};
}
FaultId EndHierarchyTable(ObjectId, HRESULT) {
  return {};
}
FaultId ChangeRowCountAfterRead(ObjectId, LONG) {
  return {};
}
FaultId OpenAsType(ObjectId, ULONG) {
  return {};
}
FaultId FailAllocation(unsigned, unsigned) {
  return {};
}
void RemoveFault(FaultId) {}
void ClearFaults() {}
unsigned FaultHits(FaultId) {
  return {};
}
std::string Describe(const Call&) {
  return {};
}
std::vector<Call> CallLog() {
  return {};
}
std::vector<Call> FindCalls(const CallFilter&) {
  return {};
}
std::size_t CountCalls(const CallFilter&) {
  return {};
}
void ClearCallLog() {}
std::string DumpCallLog() {
  return {};
}
long LiveObjects() {
  return {};
}
long LiveBuffers() {
  return {};
}
long InitializeCount() {
  return {};
}

}  // namespace mapi::admin
namespace mapi::admin {
Prop Prop::Long(ULONG, LONG) {
  return {};
}
Prop Prop::Bool(ULONG, bool) {
  return {};
}
Prop Prop::I8(ULONG, std::int64_t) {
  return {};
}
Prop Prop::Unicode(ULONG, std::u16string_view) {
  return {};
}
Prop Prop::String8(ULONG, std::string_view) {
  return {};
}
Prop Prop::Binary(ULONG, std::vector<BYTE>) {
  return {};
}
Prop Prop::Binary(ULONG, std::string_view) {
  return {};
}
}  // namespace mapi::admin

const GUID PS_MAPI = {0x00020328, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
HRESULT MAPIInitialize(void*) {
  return E_FAIL;
}
void MAPIUninitialize() {}
HRESULT MAPILogonEx(ULONG, const WCHAR*, const WCHAR*, ULONG, IMAPISession** session) {
  if (session) *session = nullptr;
  return MAPI_E_LOGON_FAILED;
}
SCODE MAPIAllocateBuffer(ULONG, void** buffer) {
  if (buffer) *buffer = nullptr;
  return E_OUTOFMEMORY;
}
SCODE MAPIAllocateMore(ULONG, void*, void** buffer) {
  if (buffer) *buffer = nullptr;
  return E_OUTOFMEMORY;
}
ULONG MAPIFreeBuffer(void*) {
  return 0;
}
void FreeProws(SRowSet*) {}
