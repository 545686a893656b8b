// The container and folder calls of StoreObject.
#include <utility>

#include "platform/mapi/call_log.h"
#include "platform/mapi/faults.h"
#include "platform/mapi/notifications.h"
#include "platform/mapi/objects.h"
#include "platform/mapi/tables.h"

namespace mapi::detail {
namespace {

using admin::Op;

// Shared by the three table getters. The arguments are checked before the fault, so a refused call
// does not use up an injected one, and the owner is checked last, after any injected action may
// have changed the model.
HRESULT OpenTable(Op op, ObjectId owner, ObjectKind wantedKind, TableKind kind, ULONG flags,
                  IMAPITable** table) {
  CallScope call(op, owner);
  call.Flags(flags);
  if (!table) return call.Return(MAPI_E_INVALID_PARAMETER);
  *table = nullptr;
  // Any bit besides MAPI_UNICODE is refused, so MAPI_MODIFY fails here too.
  if ((flags & ~MAPI_UNICODE) != 0) return call.Return(MAPI_E_UNKNOWN_FLAGS);
  // Asked before the model is locked, because an injected action runs inside CheckCall and may
  // call the store itself.
  const CallVerdict verdict = CheckCall(op, owner);
  if (!Proceeds(verdict)) return call.Return(verdict.result);
  {
    Model& model = TheModel();
    ModelReadLock lock(model.mutex);
    const Node* node = model.Find(owner);
    if (!node) return call.Return(MAPI_E_NOT_FOUND);
    // Tells an owner that exists but is of the wrong kind from one that is gone, which answers
    // MAPI_E_NOT_FOUND.
    if (node->kind != wantedKind) return call.Return(MAPI_E_NO_SUPPORT);
  }
  *table = CreateTable(kind, owner, flags);
  return call.Return(S_OK);
}

}  // namespace

HRESULT StoreObject::GetContentsTable(ULONG flags, IMAPITable** table) {
  return OpenTable(Op::kGetContentsTable, node_, ObjectKind::kFolder, TableKind::kContents, flags,
                   table);
}

HRESULT StoreObject::GetHierarchyTable(ULONG flags, IMAPITable** table) {
  return OpenTable(Op::kGetHierarchyTable, node_, ObjectKind::kFolder, TableKind::kHierarchy, flags,
                   table);
}

// The one table here that belongs to a message; on a folder it answers MAPI_E_NO_SUPPORT.
HRESULT StoreObject::GetAttachmentTable(ULONG flags, IMAPITable** table) {
  return OpenTable(Op::kGetAttachmentTable, node_, ObjectKind::kMessage, TableKind::kAttachments,
                   flags, table);
}

// The flags are only logged, not checked. The message is added under the write lock, while its
// object and its event are made after the lock is released.
HRESULT StoreObject::CreateMessage(const IID* iid, ULONG flags, IMessage** message) {
  CallScope call(Op::kCreateMessage, node_);
  call.Flags(flags);
  call.Iid(iid);
  if (!message) return call.Return(MAPI_E_INVALID_PARAMETER);
  *message = nullptr;
  // Null and IID_IUnknown are the only ids accepted.
  if (iid && !IsEqualIID(*iid, IID_IUnknown)) return call.Return(E_NOINTERFACE);
  const CallVerdict verdict = CheckCall(Op::kCreateMessage, node_);
  if (!Proceeds(verdict)) return call.Return(verdict.result);
  ObjectId created = admin::kNoObject;
  DeviceId device = 0;
  {
    Model& model = TheModel();
    ModelWriteLock lock(model.mutex);
    const Node* node = model.Find(node_);
    if (!node) return call.Return(MAPI_E_NOT_FOUND);
    if (node->kind != ObjectKind::kFolder) return call.Return(MAPI_E_NO_SUPPORT);
    // Copied out under the lock, since node must not be used once it is released.
    device = node->device;
    created = AddMessageLocked(model, node_, admin::MessageSpec{});
  }
  // A new message has no properties yet: its event needs only the ids, made after the lock.
  admin::Event event = MessageEvent(Node{}, fnevObjectCreated);
  AddMessageIds(&event, device, created, node_);
  *message = static_cast<IMessage*>(StoreObject::Create(created, MAPI_MESSAGE));
  // Posted last, when the message is in the model and the caller's pointer is set.
  PostEvent(device, std::move(event));
  return call.Return(S_OK);
}

// Copies, or moves with MESSAGE_MOVE; MessagesCall does both.
HRESULT StoreObject::CopyMessages(const ENTRYLIST* messages, const IID* iid,
                                  IMAPIFolder* destination, ULONG uiParam, void* progress,
                                  ULONG flags) {
  (void)uiParam;
  (void)progress;
  if (iid && !IsEqualIID(*iid, IID_IUnknown)) {
    // A scope of its own only on this path. MessagesCall opens one for the rest, and a scope
    // around both would record the call and charge its cost twice.
    CallScope call(Op::kCopyMessages, node_);
    return call.Return(E_NOINTERFACE);
  }
  return MessagesCall(Op::kCopyMessages, messages, destination, flags);
}

HRESULT StoreObject::DeleteMessages(const ENTRYLIST* messages, ULONG uiParam, void* progress,
                                    ULONG flags) {
  (void)uiParam;
  (void)progress;
  return MessagesCall(Op::kDeleteMessages, messages, nullptr, flags);
}

// Does the work of copy, move and delete on messages directly in this folder. An entry that does
// not name such a message is skipped and the others are still handled, so MAPI_E_NOT_FOUND can
// follow a partial success: of three ids with one from another folder, two are copied, done is 2
// and the call answers MAPI_E_NOT_FOUND.
HRESULT StoreObject::MessagesCall(Op op, const ENTRYLIST* messages, IMAPIFolder* destination,
                                  ULONG flags) {
  CallScope call(op, node_);
  call.Flags(flags);
  // An empty list may have a null array; it then passes through the loop untouched and succeeds
  // with done 0.
  if (!messages || (messages->cValues != 0 && !messages->lpbin)) {
    return call.Return(MAPI_E_INVALID_PARAMETER);
  }
  call.Size(messages->cValues);
  const bool copying = op == Op::kCopyMessages;
  StoreObject* target = copying ? FromFolder(destination) : nullptr;
  if (copying && !target) return call.Return(MAPI_E_INVALID_PARAMETER);
  const CallVerdict verdict = CheckCall(op, node_);
  if (!Proceeds(verdict)) return call.Return(verdict.result);
  // The bit means a move only for a copy; on a delete it changes nothing.
  const bool moving = copying && (flags & MESSAGE_MOVE) != 0;
  std::vector<admin::Event> events;
  DeviceId device = 0;
  bool missing = false;
  ULONG done = 0;
  RemovedNodes removed;  // the deleted messages, freed after the lock
  {
    Model& model = TheModel();
    ModelWriteLock lock(model.mutex);
    // Looked up after CheckCall, as an action may have removed the folder.
    const Node* folder = model.Find(node_);
    if (!folder) return call.Return(MAPI_E_NOT_FOUND);
    if (folder->kind != ObjectKind::kFolder) return call.Return(MAPI_E_NO_SUPPORT);
    device = folder->device;
    Node* destinationNode = copying ? model.Find(target->node()) : nullptr;
    if (copying && !destinationNode) return call.Return(MAPI_E_NOT_FOUND);
    // Messages stay on their device: a destination on another one is refused before any message is
    // touched.
    if (copying &&
        (destinationNode->kind != ObjectKind::kFolder || destinationNode->device != device)) {
      return call.Return(MAPI_E_NO_SUPPORT);
    }
    for (ULONG i = 0; i < messages->cValues; ++i) {
      // Filled by the resolver but not read: each kind of bad id counts as missing.
      HRESULT error = S_OK;
      const ObjectId id = ResolveEntryIdLocked(model, device, messages->lpbin[i].lpb,
                                               messages->lpbin[i].cb, &error);
      Node* message = model.Find(id);
      // The parent must be this very folder; a message in a subfolder counts as missing.
      if (!message || message->kind != ObjectKind::kMessage || message->parent != node_) {
        missing = true;
        continue;
      }
      // Counted before the work, so a move into the folder the message is already in counts as
      // done although nothing changes.
      ++done;
      if (!copying) {
        model.Erase(id, &removed);
        model.DeferFree(&removed);
      } else if (moving) {
        // A move is not a creation: advises on mask 6 hear nothing of it.
        if (destinationNode->id == node_) continue;
        model.Move(*message, destinationNode->id);
      } else {
        // Each entry makes its own copy, so an id listed twice is copied twice.
        const ObjectId copy = CopyMessageLocked(model, id, destinationNode->id);
        // Built under the lock because it reads the copy's node, but posted only after the lock is
        // gone. Only copies add events; a delete or a move leaves the list empty.
        events.push_back(EventLocked(model, *model.Find(copy), fnevObjectCreated));
      }
    }
  }
  call.Done(done);
  PostEvents(device, events);
  return call.Return(missing ? MAPI_E_NOT_FOUND : S_OK);
}

}  // namespace mapi::detail
