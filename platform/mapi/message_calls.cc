// The message calls of StoreObject.
#include <utility>

#include "platform/mapi/call_log.h"
#include "platform/mapi/faults.h"
#include "platform/mapi/objects.h"

namespace mapi::detail {

using admin::Op;

// Carries out the calls that open or create a message's attachments, replace or extend its
// recipients, and submit it. Each call opens a log scope, asks CheckCall whether to go on, and
// only then locks the model and looks up its node by id. That order matters because an injected
// fault may change the store, so a node found earlier could be stale. Node pointers stay inside
// the lock; ids, numbers and the submit handler are copied out for the work done after it.
HRESULT StoreObject::OpenAttach(ULONG attachmentNumber, const IID* iid, ULONG flags,
                                IAttach** attachment) {
  CallScope call(Op::kOpenAttach, node_);
  call.Flags(flags);
  call.Iid(iid);
  call.Size(attachmentNumber);
  if (!attachment) return call.Return(MAPI_E_INVALID_PARAMETER);
  *attachment = nullptr;
  if (iid && !IsEqualIID(*iid, IID_IUnknown)) return call.Return(E_NOINTERFACE);
  const CallVerdict verdict = CheckCall(Op::kOpenAttach, node_);
  if (!Proceeds(verdict)) return call.Return(verdict.result);
  ObjectId found = admin::kNoObject;
  {
    Model& model = TheModel();
    ModelReadLock lock(model.mutex);
    const Node* node = model.Find(node_);
    if (!node) return call.Return(MAPI_E_NOT_FOUND);
    if (node->kind != ObjectKind::kMessage) return call.Return(MAPI_E_NO_SUPPORT);
    // Matches the stored attachNum, not the position in the list: with attachments numbered 0 and
    // 2, asking for 1 leaves found at kNoObject and ends in MAPI_E_NOT_FOUND. An id that no longer
    // resolves is skipped.
    for (ObjectId id : node->attachments) {
      const Node* candidate = model.Find(id);
      if (candidate && candidate->attachNum == attachmentNumber) found = id;
    }
  }
  if (found == admin::kNoObject) return call.Return(MAPI_E_NOT_FOUND);
  *attachment = static_cast<IAttach*>(StoreObject::Create(found, MAPI_ATTACH));
  return call.Return(S_OK);
}

// Adds an empty attachment to the message under the write lock, then wraps its id in a new object
// once the lock is gone. The attachment exists in the model from then on, whether or not the
// caller ever writes to it.
HRESULT StoreObject::CreateAttach(const IID* iid, ULONG flags, ULONG* attachmentNumber,
                                  IAttach** attachment) {
  CallScope call(Op::kCreateAttach, node_);
  call.Flags(flags);
  call.Iid(iid);
  // Cleared ahead of the checks, so a failed call leaves 0 here; the pointer itself is optional.
  if (attachmentNumber) *attachmentNumber = 0;
  if (!attachment) return call.Return(MAPI_E_INVALID_PARAMETER);
  *attachment = nullptr;
  if (iid && !IsEqualIID(*iid, IID_IUnknown)) return call.Return(E_NOINTERFACE);
  const CallVerdict verdict = CheckCall(Op::kCreateAttach, node_);
  if (!Proceeds(verdict)) return call.Return(verdict.result);
  ObjectId created = admin::kNoObject;
  ULONG number = 0;
  {
    Model& model = TheModel();
    ModelWriteLock lock(model.mutex);
    const Node* node = model.Find(node_);
    if (!node) return call.Return(MAPI_E_NOT_FOUND);
    if (node->kind != ObjectKind::kMessage) return call.Return(MAPI_E_NO_SUPPORT);
    admin::AttachmentSpec empty;
    empty.method = 0;
    created = AddAttachmentLocked(model, node_, empty);
    // Read under the same lock that added the attachment, so no other thread can remove it in
    // between.
    number = model.Find(created)->attachNum;
  }
  if (attachmentNumber) *attachmentNumber = number;
  call.Done(number);
  *attachment = static_cast<IAttach*>(StoreObject::Create(created, MAPI_ATTACH));
  return call.Return(S_OK);
}

HRESULT StoreObject::ModifyRecipients(ULONG flags, const ADRLIST* recipients) {
  CallScope call(Op::kModifyRecipients, node_);
  call.Flags(flags);
  if (!recipients) return call.Return(MAPI_E_INVALID_PARAMETER);
  call.Size(recipients->cEntries);
  if (flags != MODRECIP_ADD && flags != 0) return call.Return(MAPI_E_NO_SUPPORT);
  // The whole list is converted before the lock is taken, so one bad value fails the call with the
  // old recipients untouched.
  std::vector<std::vector<admin::Prop>> entries(recipients->cEntries);
  for (ULONG i = 0; i < recipients->cEntries; ++i) {
    const ADRENTRY& entry = recipients->aEntries[i];
    // A null value array is accepted when cValues is 0 and gives a recipient without properties.
    if (entry.cValues != 0 && !entry.rgPropVals) return call.Return(MAPI_E_INVALID_PARAMETER);
    entries[i].resize(entry.cValues);
    for (ULONG j = 0; j < entry.cValues; ++j) {
      if (FAILED(PropFromValue(entry.rgPropVals[j], &entries[i][j]))) {
        return call.Return(MAPI_E_INVALID_PARAMETER);
      }
    }
  }
  const CallVerdict verdict = CheckCall(Op::kModifyRecipients, node_);
  if (!Proceeds(verdict)) return call.Return(verdict.result);
  {
    Model& model = TheModel();
    ModelWriteLock lock(model.mutex);
    Node* node = model.Find(node_);
    if (!node) return call.Return(MAPI_E_NOT_FOUND);
    if (node->kind != ObjectKind::kMessage) return call.Return(MAPI_E_NO_SUPPORT);
    // Flags 0 replaces the list; MODRECIP_ADD appends to it.
    model.SetRecipients(*node, std::move(entries), flags != 0);
  }
  call.Done(recipients->cEntries);
  return call.Return(S_OK);
}

HRESULT StoreObject::SubmitMessage(ULONG flags) {
  CallScope call(Op::kSubmitMessage, node_);
  call.Flags(flags);
  const CallVerdict verdict = CheckCall(Op::kSubmitMessage, node_);
  if (!Proceeds(verdict)) return call.Return(verdict.result);
  // Stays empty on a repeated submit, which still returns S_OK.
  std::function<void(DeviceId, ObjectId)> handler;
  DeviceId device = 0;
  {
    Model& model = TheModel();
    ModelWriteLock lock(model.mutex);
    Node* node = model.Find(node_);
    if (!node) return call.Return(MAPI_E_NOT_FOUND);
    if (node->kind != ObjectKind::kMessage) return call.Return(MAPI_E_NO_SUPPORT);
    // A second submit changes nothing and does not hand the message over again.
    if (model.MarkSubmitted(*node)) handler = model.submitHandler;
    device = node->device;
  }
  call.Return(S_OK);
  // Runs after the model's lock is released, so the handler can take that lock itself without
  // deadlocking.
  if (handler) handler(device, node_);
  return S_OK;
}

}  // namespace mapi::detail
