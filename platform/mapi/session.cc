/*
 * Implements the MAPI entry points and the session object that MAPILogonEx returns. A caller
 * raises the initialize count, logs on to the current device and then opens the store or entries,
 * or registers advises, through the session. The session keeps only a device id, a name for the
 * call log and a logged-off flag; stores and entries are looked up in the shared model under its
 * lock. Most calls open a CallScope, clear their outputs and ask CheckCall for a verdict before
 * doing their work, so a call can be made to fail with a chosen result.
 */
#include "platform/mapi/session.h"

#include <atomic>
#include <string>

#include "platform/mapi/call_log.h"
#include "platform/mapi/counted_object.h"
#include "platform/mapi/faults.h"
#include "platform/mapi/notifications.h"
#include "platform/mapi/objects.h"

namespace mapi::detail {
namespace {

using admin::Op;

// Raised by MAPIInitialize and lowered by MAPIUninitialize; MAPILogonEx refuses to work while it
// is 0. It is atomic because these calls take no lock.
std::atomic<long> initializeCount{0};
std::atomic<ULONG> nextSession{1};

class Session final : public CountedObject<IMAPISession> {
 public:
  // The name numbers sessions in order of creation, "session 1", "session 2" and so on, which
  // keeps the calls of different sessions apart in the log.
  explicit Session(DeviceId device)
      : device_(device), name_("session " + std::to_string(nextSession++)) {}

  HRESULT OpenMsgStore(ULONG uiParam, ULONG entryIdSize, const BYTE* entryId, const IID* iid,
                       ULONG flags, IMsgStore** store) override {
    (void)uiParam;
    CallScope call(Op::kOpenMsgStore, admin::kNoObject, name_);
    call.Flags(flags);
    call.Iid(iid);
    call.Size(entryIdSize);
    if (!store) return call.Return(MAPI_E_INVALID_PARAMETER);
    *store = nullptr;
    // Only the default interface can be asked for, by a null iid or IID_IUnknown; even the store's
    // own interface id is turned down here.
    if (iid && !IsEqualIID(*iid, IID_IUnknown)) return call.Return(E_NOINTERFACE);
    if (loggedOff_) return call.Return(MAPI_E_CALL_FAILED);
    const CallVerdict verdict = CheckCall(Op::kOpenMsgStore, admin::kNoObject);
    if (!Proceeds(verdict)) return call.Return(verdict.result);
    ObjectId id = admin::kNoObject;
    {
      Model& model = TheModel();
      ModelReadLock lock(model.mutex);
      const Device* device = model.FindDevice(device_);
      if (!device) return call.Return(MAPI_E_NOT_FOUND);
      id = device->store;
      // Without an entry id the device's own store is opened. A given id must resolve to that same
      // store: one that resolves to a folder sets no error but differs from id, so the call
      // returns MAPI_E_INVALID_ENTRYID.
      if (entryIdSize != 0 && entryId) {
        HRESULT error = S_OK;
        if (ResolveEntryIdLocked(model, device_, entryId, entryIdSize, &error) != id) {
          return call.Return(FAILED(error) ? error : MAPI_E_INVALID_ENTRYID);
        }
      }
    }
    *store = static_cast<IMsgStore*>(StoreObject::Create(id, MAPI_STORE));
    return call.Return(S_OK);
  }

  HRESULT OpenEntry(ULONG entryIdSize, const BYTE* entryId, const IID* iid, ULONG flags,
                    ULONG* objectType, IUnknown** object) override {
    // The logged-off case opens its own CallScope so that the refused call is logged too.
    // Otherwise the operation code is passed on to OpenEntryOnDevice, together with kNoObject as
    // the container, so an empty entry id fails instead of opening a default.
    if (loggedOff_) {
      if (object) *object = nullptr;
      CallScope call(Op::kSessionOpenEntry, admin::kNoObject, name_);
      return call.Return(MAPI_E_CALL_FAILED);
    }
    return OpenEntryOnDevice(Op::kSessionOpenEntry, device_, admin::kNoObject, entryIdSize, entryId,
                             iid, flags, objectType, object);
  }

  HRESULT CompareEntryIDs(ULONG size1, const BYTE* id1, ULONG size2, const BYTE* id2, ULONG flags,
                          ULONG* result) override {
    CallScope call(Op::kCompareEntryIDs, admin::kNoObject, name_);
    call.Flags(flags);
    call.Size(size1);
    if (!result) return call.Return(MAPI_E_INVALID_PARAMETER);
    *result = 0;
    const CallVerdict verdict = CheckCall(Op::kCompareEntryIDs, admin::kNoObject);
    if (!Proceeds(verdict)) return call.Return(verdict.result);
    DeviceId device1 = 0, device2 = 0;
    ULONG type1 = 0, type2 = 0;
    ObjectId object1 = 0, object2 = 0;
    // Both ids are taken apart and compared by device, type and object, so two ids for the same
    // object number on different devices are unequal. If either cannot be parsed the call fails,
    // with the result left at 0.
    if (!ParseEntryId(id1, size1, &device1, &type1, &object1) ||
        !ParseEntryId(id2, size2, &device2, &type2, &object2)) {
      return call.Return(MAPI_E_INVALID_ENTRYID);
    }
    *result = device1 == device2 && type1 == type2 && object1 == object2 ? 1 : 0;
    call.Done(*result);
    return call.Return(S_OK);
  }

  HRESULT Advise(ULONG entryIdSize, const BYTE* entryId, ULONG eventMask, IMAPIAdviseSink* sink,
                 ULONG* connection) override {
    CallScope call(Op::kAdvise, admin::kNoObject, name_);
    call.Flags(eventMask);
    call.Size(entryIdSize);
    // The connection is cleared before the checks, so a caller that ignores the error does not
    // hold a stale number.
    if (connection) *connection = 0;
    if (!sink || !connection || eventMask == 0 || (entryIdSize != 0 && !entryId)) {
      return call.Return(MAPI_E_INVALID_PARAMETER);
    }
    if (loggedOff_) return call.Return(MAPI_E_CALL_FAILED);
    const CallVerdict verdict = CheckCall(Op::kAdvise, admin::kNoObject);
    if (!Proceeds(verdict)) return call.Return(verdict.result);
    std::vector<BYTE> filter;
    // The id is copied because the caller's buffer need only last for this call, while the advise
    // lives on. An empty filter stands for a call that named no entry.
    if (entryIdSize != 0) filter.assign(entryId, entryId + entryIdSize);
    const HRESULT result = AddAdvise(device_, this, std::move(filter), eventMask, sink, connection);
    call.Done(*connection);
    return call.Return(result);
  }

  HRESULT Unadvise(ULONG connection) override {
    CallScope call(Op::kUnadvise, admin::kNoObject, name_);
    call.Size(connection);
    const CallVerdict verdict = CheckCall(Op::kUnadvise, admin::kNoObject);
    if (!Proceeds(verdict)) return call.Return(verdict.result);
    // The session is passed along with the number, as it was to AddAdvise. The logged-off flag is
    // not tested here, so the call still goes through after Logoff.
    return call.Return(RemoveAdvise(this, connection));
  }

  HRESULT Logoff(ULONG uiParam, ULONG flags, ULONG reserved) override {
    (void)uiParam;
    (void)reserved;
    CallScope call(Op::kLogoff, admin::kNoObject, name_);
    call.Flags(flags);
    const CallVerdict verdict = CheckCall(Op::kLogoff, admin::kNoObject);
    if (!Proceeds(verdict)) return call.Return(verdict.result);
    // The flag is set before the advises are removed, so an Advise that starts after the removal
    // is refused. In the opposite order one could be registered in between and outlive the logoff.
    // If the verdict stops the call, neither step happens and the session stays usable.
    loggedOff_ = true;
    RemoveSessionAdvises(this);
    return call.Return(S_OK);
  }

 private:
  ~Session() override {
    CallScope call(Op::kRelease, admin::kNoObject, name_);
    // Covers a session released without Logoff: its advises were registered under this pointer,
    // which is about to become invalid.
    RemoveSessionAdvises(this);
  }

  const DeviceId device_;
  const std::string name_;
  std::atomic<bool> loggedOff_{false};
};

// The current device, asking the provider or making a plain device when none is set.
DeviceId LogonDevice() {
  Model& model = TheModel();
  std::function<DeviceId()> provider;
  {
    ModelReadLock lock(model.mutex);
    if (model.current != 0 && model.FindDevice(model.current)) return model.current;
    // The provider is copied out and called after the read lock is released, because it may itself
    // need the model, for instance to create a device.
    provider = model.provider;
  }
  DeviceId device = provider ? provider() : 0;
  ModelWriteLock lock(model.mutex);
  // Checked again because another thread may have set the current device while no lock was held.
  // The first one set wins, and both logons then get the same device.
  if (model.current != 0 && model.FindDevice(model.current)) return model.current;
  // A provider that returns 0 or the id of a device that does not exist is treated like no
  // provider, and a plain device is made.
  if (device == 0 || !model.FindDevice(device)) device = CreateDeviceLocked(model, {});
  model.current = device;
  return device;
}

}  // namespace

long InitializeCount() {
  return initializeCount.load();
}
void ResetInitializeCount() {
  // After this, a logon fails with MAPI_E_NOT_INITIALIZED until MAPIInitialize is called again.
  initializeCount.store(0);
}

}  // namespace mapi::detail

using mapi::admin::Op;

HRESULT MAPIInitialize(void* parameters) {
  (void)parameters;
  mapi::detail::CallScope call(Op::kMAPIInitialize, mapi::admin::kNoObject);
  const mapi::detail::CallVerdict verdict = mapi::detail::CheckCall(Op::kMAPIInitialize, 0);
  if (verdict.verdict != mapi::detail::Verdict::kProceed) return call.Return(verdict.result);
  // The count rises only when the verdict lets the call proceed, so a failed MAPIInitialize needs
  // no matching MAPIUninitialize.
  call.Done(static_cast<ULONG>(++mapi::detail::initializeCount));
  return call.Return(S_OK);
}

void MAPIUninitialize() {
  mapi::detail::CallScope call(Op::kMAPIUninitialize, mapi::admin::kNoObject);
  long count = mapi::detail::initializeCount.load();
  // An unmatched call leaves the count at 0.
  while (count > 0 && !mapi::detail::initializeCount.compare_exchange_weak(count, count - 1)) {
  }
}

HRESULT MAPILogonEx(ULONG uiParam, const WCHAR* profile, const WCHAR* password, ULONG flags,
                    IMAPISession** session) {
  (void)uiParam;
  (void)profile;
  (void)password;
  mapi::detail::CallScope call(Op::kMAPILogonEx, mapi::admin::kNoObject);
  call.Flags(flags);
  if (!session) return call.Return(MAPI_E_INVALID_PARAMETER);
  *session = nullptr;
  // The count is tested at logon only; the methods of Session do not read it. The profile and
  // password are ignored, so every logon goes to the current device.
  if (mapi::detail::initializeCount.load() <= 0) return call.Return(MAPI_E_NOT_INITIALIZED);
  const mapi::detail::CallVerdict verdict = mapi::detail::CheckCall(Op::kMAPILogonEx, 0);
  if (verdict.verdict != mapi::detail::Verdict::kProceed) return call.Return(verdict.result);
  *session = new mapi::detail::Session(mapi::detail::LogonDevice());
  return call.Return(S_OK);
}
