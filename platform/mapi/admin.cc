/*
 * Gives code outside the MAPI interfaces direct access to the one store model: devices, folders,
 * messages, properties and entry IDs. Functions that touch the model take its lock themselves,
 * shared for reading and alone for changing, and hand back ids or copies, so no caller keeps a
 * pointer into it. An id may go stale once the lock is released; later calls look it up again and
 * report a missing object through their return value. Events are put together under the lock or
 * from a message not yet linked in, and posted after the lock is released.
 */
#include "platform/mapi/admin.h"

#include "platform/ce/runtime.h"
#include "platform/mapi/buffers.h"
#include "platform/mapi/notifications.h"
#include "platform/mapi/objects.h"
#include "platform/mapi/session.h"
#include "platform/mapi/store_model.h"

const GUID PS_MAPI = {0x00020328, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

namespace mapi::admin {
namespace {

using detail::Model;
using detail::Node;

Model& M() {
  return detail::TheModel();
}

// Copies the ids out while the caller holds the lock, so that the result stays valid when the list
// changes later.
std::vector<ObjectId> ToVector(const detail::ChildList& list) {
  return {list.begin(), list.end()};
}

// Nothing for kSilent, which the callers take to mean that no event is built or posted.
std::optional<ULONG> EventTypeOf(Arrival arrival) {
  switch (arrival) {
    case Arrival::kNewMail:
      return fnevNewMail;
    case Arrival::kObjectCreated:
      return fnevObjectCreated;
    case Arrival::kSilent:
      break;
  }
  return std::nullopt;
}

// Runs f on the node under the lock held alone (it may change the node); fallback when there
// is no such node.
template <typename T, typename F>
T WithNode(ObjectId id, T fallback, F f) {
  // f runs with the lock held and must use the model and node it is given: calling a public
  // function of this namespace that locks the model would wait for this very lock.
  Model& model = M();
  detail::ModelWriteLock lock(model.mutex);
  Node* node = model.Find(id);
  return node ? f(model, *node) : fallback;
}

// The same for f that only reads, under the lock held shared.
template <typename T, typename F>
T ReadNode(ObjectId id, T fallback, F f) {
  Model& model = M();
  detail::ModelReadLock lock(model.mutex);
  // Through the const reference f gets a const node, so the compiler stops it from changing
  // anything while other readers are in the model.
  const Model& reader = model;
  const Node* node = reader.Find(id);
  return node ? f(reader, *node) : fallback;
}

}  // namespace

DeviceId CreateDevice(const DeviceOptions& options) {
  Model& model = M();
  detail::ModelWriteLock lock(model.mutex);
  return detail::CreateDeviceLocked(model, options);
}

void DestroyDevice(DeviceId device) {
  Model& model = M();
  // Declared before the lock on purpose: locals are destroyed in reverse order, so the lock is
  // released first and other threads do not wait while the nodes are freed.
  detail::RemovedNodes removed;  // freed after the lock
  detail::ModelWriteLock lock(model.mutex);
  if (!model.FindDevice(device)) return;
  model.EraseDevice(device, &removed);
  // Otherwise the current device would go on naming one that no longer exists; 0 stands for none.
  if (model.current == device) model.current = 0;
}

void SetCurrentDevice(DeviceId device) {
  Model& model = M();
  detail::ModelWriteLock lock(model.mutex);
  // Stored without a check that such a device exists.
  model.current = device;
}

DeviceId CurrentDevice() {
  Model& model = M();
  detail::ModelReadLock lock(model.mutex);
  // Gives what was last set, 0 included; the default provider is not asked here.
  return model.current;
}

void SetDefaultDeviceProvider(std::function<DeviceId()> provider) {
  Model& model = M();
  detail::ModelWriteLock lock(model.mutex);
  model.provider = std::move(provider);
}

void Reset() {
  detail::RemoveAllAdvises();
  ClearFaults();
  ClearCallLog();
  SetCallLogging(true);
  SetCallCost(0);
  detail::ResetInitializeCount();
  Model& model = M();
  // Takes over the submit handler so that it is destroyed after the block has released the lock.
  // Whatever it captured may run code of its own when it goes, and that code could need the model.
  std::function<void(DeviceId, ObjectId)> handler;
  {
    detail::ModelWriteLock lock(model.mutex);
    model.Clear();
    model.current = 0;
    handler = std::move(model.submitHandler);
    // A moved-from std::function is left in an unspecified state, so it is emptied explicitly.
    model.submitHandler = nullptr;
  }
}

ObjectId StoreOf(DeviceId device) {
  Model& model = M();
  detail::ModelReadLock lock(model.mutex);
  const detail::Device* found = model.FindDevice(device);
  return found ? found->store : kNoObject;
}

ObjectId SpecialFolder(DeviceId device, Special which) {
  Model& model = M();
  detail::ModelReadLock lock(model.mutex);
  const detail::Device* found = model.FindDevice(device);
  // An unknown device gives kNoObject, as StoreOf does.
  if (!found) return kNoObject;
  switch (which) {
    case Special::kRoot:
      return found->root;
    case Special::kIpmSubtree:
      return found->ipm;
    case Special::kInbox:
      return found->inbox;
    case Special::kOutbox:
      return found->outbox;
    case Special::kSentItems:
      return found->sent;
    case Special::kDeletedItems:
      return found->wastebasket;
  }
  return kNoObject;
}

DeviceId DeviceOf(ObjectId object) {
  return ReadNode(object, DeviceId{0}, [](const Model&, const Node& node) { return node.device; });
}

ObjectId CreateFolder(ObjectId parent, std::u16string_view name, bool raiseCreated) {
  Event event;
  DeviceId device = 0;
  ObjectId created = kNoObject;
  {
    Model& model = M();
    detail::ModelWriteLock lock(model.mutex);
    if (parent == kNoObject) return kNoObject;
    created = detail::CreateFolderLocked(model, parent, name);
    if (created == kNoObject) return kNoObject;
    const Node* node = model.Find(created);
    device = node->device;
    // Built while the lock still guarantees that the node is there; after the block another thread
    // could have deleted the folder.
    event = detail::EventLocked(model, *node, fnevObjectCreated);
  }
  // Posted only once the lock is free, so that posting neither holds up other store calls nor
  // comes back to a lock this thread still has.
  if (raiseCreated) detail::PostEvent(device, std::move(event));
  return created;
}

ObjectId FindFolder(ObjectId parent, std::u16string_view name) {
  // A string_view need not end in a null character, which the comparison through c_str() relies
  // on.
  const std::u16string wanted(name);
  return ReadNode(parent, kNoObject, [&wanted](const Model& model, const Node& node) {
    // Looks at direct subfolders only and ignores case, so "inbox" finds "Inbox"; the first match
    // in the folder's order wins.
    for (ObjectId child : node.folders) {
      const Node* folder = model.Find(child);
      if (folder && WideCompareNoCase(folder->name.c_str(), wanted.c_str()) == 0) return child;
    }
    return kNoObject;
  });
}

std::vector<ObjectId> Subfolders(ObjectId folder) {
  return ReadNode(folder, std::vector<ObjectId>{},
                  [](const Model&, const Node& node) { return ToVector(node.folders); });
}

std::vector<ObjectId> Contents(ObjectId folder) {
  return ReadNode(folder, std::vector<ObjectId>{},
                  [](const Model&, const Node& node) { return ToVector(node.messages); });
}

ObjectId AddMessage(ObjectId folder, const MessageSpec& spec, Arrival arrival) {
  DeviceId device = 0;
  ObjectId created = kNoObject;
  const std::optional<ULONG> eventType = EventTypeOf(arrival);
  // The copies are made here and the message only linked in under the lock, which every
  // other store call waits for meanwhile.
  Node staged = detail::StageMessage(spec);
  Event event;
  // Must come before the staged node is moved into the model below. The ids are still unknown at
  // this point and are added after linking.
  if (eventType) event = detail::MessageEvent(staged, *eventType);
  // What the library deleted since, freed here after the lock (see Model::DeferFree); the list
  // is kept for the next message, so that its room is not made again each time.
  thread_local detail::RemovedNodes deferred;
  // A thread_local outlives the call, so its own destructor would not empty it here. This guard
  // does, also on the early return, and since it is declared ahead of the locked block it runs
  // after the unlock.
  const struct FreeAfterLock {
    ~FreeAfterLock() { deferred.clear(); }
  } freeAfterLock;
  {
    Model& model = M();
    detail::ModelWriteLock lock(model.mutex);
    model.TakeDeferred(&deferred);
    created = detail::AddStagedMessageLocked(model, folder, std::move(staged), spec);
    // Nothing was linked in, so no event goes out, although one may have been prepared.
    if (created == kNoObject) return kNoObject;
    device = model.Find(created)->device;
  }
  if (eventType) {
    // Completes the event with what only the linking could settle: the device and the new
    // message's id, together with its folder.
    detail::AddMessageIds(&event, device, created, folder);
    detail::PostEvent(device, std::move(event));
  }
  return created;
}

ObjectId AddAttachment(ObjectId message, const AttachmentSpec& spec) {
  Model& model = M();
  detail::ModelWriteLock lock(model.mutex);
  return detail::AddAttachmentLocked(model, message, spec);
}

namespace {

// Shared body of MoveMessage and CopyMessage. A move keeps the message's id and returns it, while
// a copy returns the id of the new message.
ObjectId Transfer(ObjectId message, ObjectId destination, Arrival arrival, bool move) {
  Event event;
  DeviceId device = 0;
  ObjectId result = kNoObject;
  const std::optional<ULONG> eventType = EventTypeOf(arrival);
  {
    Model& model = M();
    detail::ModelWriteLock lock(model.mutex);
    Node* node = model.Find(message);
    const Node* target = model.Find(destination);
    // Checked under the same lock as the change itself, so neither object can vanish in between. A
    // transfer to a folder of another device is turned down with kNoObject.
    if (!node || node->kind != ObjectKind::kMessage || !target ||
        target->kind != ObjectKind::kFolder || target->device != node->device) {
      return kNoObject;
    }
    device = node->device;
    if (move) {
      // Moving a message to the folder it is already in leaves the model alone but still succeeds,
      // and still posts the event when one was asked for.
      if (node->parent != destination) {
        model.Move(*node, destination);
      }
      result = message;
    } else {
      result = detail::CopyMessageLocked(model, message, destination);
    }
    // Built after the transfer, so that it describes the message where it now is.
    if (eventType) event = detail::EventLocked(model, *model.Find(result), *eventType);
  }
  if (eventType) detail::PostEvent(device, std::move(event));
  return result;
}

}  // namespace

ObjectId MoveMessage(ObjectId message, ObjectId destination, Arrival arrival) {
  return Transfer(message, destination, arrival, true);
}

ObjectId CopyMessage(ObjectId message, ObjectId destination, Arrival arrival) {
  return Transfer(message, destination, arrival, false);
}

bool DeleteObject(ObjectId object) {
  Model& model = M();
  detail::RemovedNodes removed;  // freed after the lock
  detail::ModelWriteLock lock(model.mutex);
  Node* node = model.Find(object);
  // A store is not deleted on its own; DestroyDevice takes it away with its device. False also
  // means that the id was unknown.
  if (!node || node->kind == ObjectKind::kStore) return false;
  model.Erase(object, &removed);
  return true;
}

bool Exists(ObjectId object) {
  return ReadNode(object, false, [](const Model&, const Node&) { return true; });
}

ObjectKind KindOf(ObjectId object) {
  return ReadNode(object, ObjectKind::kNone,
                  [](const Model&, const Node& node) { return node.kind; });
}

ObjectId ParentOf(ObjectId object) {
  return ReadNode(object, kNoObject, [](const Model&, const Node& node) { return node.parent; });
}

// Goes through ReadPropLocked rather than straight to the node's own list, which is what
// StoredProps copies.
std::optional<Prop> GetProp(ObjectId object, ULONG tag) {
  return ReadNode(object, std::optional<Prop>{}, [tag](const Model& model, const Node& node) {
    return detail::ReadPropLocked(model, node, tag);
  });
}

std::vector<Prop> StoredProps(ObjectId object) {
  return ReadNode(object, std::vector<Prop>{}, [](const Model&, const Node& node) {
    std::vector<Prop> props;
    for (const auto& entry : node.props) props.push_back(entry.second);
    return props;
  });
}

std::optional<LONG> GetLong(ObjectId object, ULONG tag) {
  const std::optional<Prop> prop = GetProp(object, tag);
  if (!prop) return std::nullopt;
  // The type is not checked here, unlike in GetUnicode; AsLong does the conversion.
  return prop->AsLong();
}

std::optional<std::u16string> GetUnicode(ObjectId object, ULONG tag) {
  const std::optional<Prop> prop = GetProp(object, tag);
  // Only PT_UNICODE counts: a PT_STRING8 property gives nothing instead of being converted.
  if (!prop || prop->type() != PT_UNICODE) return std::nullopt;
  return prop->text;
}

std::optional<std::vector<BYTE>> GetStreamBytes(ObjectId object, ULONG tag) {
  const std::optional<Prop> prop = GetProp(object, tag);
  if (!prop) return std::nullopt;
  // Works on the copy that GetProp returned, so the lock is not held while the bytes are made.
  return detail::StreamBytes(*prop);
}

bool SetProps(ObjectId object, const std::vector<Prop>& props) {
  return WithNode(object, false, [&props](Model& model, Node& node) {
    // All of them are set under one hold of the lock, so a reader sees none or all of the list. An
    // empty list still returns true when the object exists.
    for (const Prop& prop : props) model.SetProp(node, prop);
    return true;
  });
}

bool DeleteProp(ObjectId object, ULONG tag) {
  return WithNode(object, false,
                  [tag](Model& model, Node& node) { return model.DeleteProp(node, tag); });
}

std::vector<ObjectId> Attachments(ObjectId message) {
  return ReadNode(message, std::vector<ObjectId>{},
                  [](const Model&, const Node& node) { return ToVector(node.attachments); });
}

std::vector<std::vector<Prop>> Recipients(ObjectId message) {
  return ReadNode(message, std::vector<std::vector<Prop>>{},
                  [](const Model&, const Node& node) { return node.recipients; });
}

bool IsSubmitted(ObjectId message) {
  return ReadNode(message, false, [](const Model&, const Node& node) { return node.submitted; });
}

std::vector<BYTE> EntryIdOf(ObjectId object) {
  return ReadNode(object, std::vector<BYTE>{},
                  [](const Model&, const Node& node) { return detail::EntryIdLocked(node); });
}

ObjectId FromEntryId(const BYTE* bytes, std::size_t size) {
  DeviceId device = 0;
  ULONG type = 0;
  ObjectId object = kNoObject;
  // Malformed bytes are turned away before the lock is taken. Of the parsed parts only the device
  // is used further; the id returned is the one that resolving under the lock gives.
  if (!detail::ParseEntryId(bytes, size, &device, &type, &object)) return kNoObject;
  Model& model = M();
  detail::ModelReadLock lock(model.mutex);
  // Needed for the call but not passed on: the caller learns of a failure only by the returned id.
  HRESULT error = S_OK;
  return detail::ResolveEntryIdLocked(model, device, bytes, size, &error);
}

ULONG NamedPropId(DeviceId device, const GUID& guid, std::u16string_view name) {
  Model& model = M();
  detail::ModelReadLock lock(model.mutex);
  const detail::Device* found = model.FindDevice(device);
  if (!found) return 0;
  // Only looks the name up and never assigns an id to a new one. The result is 0 both for an
  // unknown name and for an unknown device.
  auto entry = found->names.find(detail::MakeNameKey(guid, MNID_STRING, 0, name));
  return entry == found->names.end() ? 0 : entry->second;
}

void SetSubmitHandler(std::function<void(DeviceId device, ObjectId message)> handler) {
  Model& model = M();
  detail::ModelWriteLock lock(model.mutex);
  model.submitHandler = std::move(handler);
}

// Builds the event without posting it; an object that does not exist gives an empty Event.
Event EventFor(ObjectId object, ULONG eventType) {
  return ReadNode(object, Event{}, [eventType](const Model& model, const Node& node) {
    return detail::EventLocked(model, node, eventType);
  });
}

long LiveObjects() {
  return detail::LiveObjectCount();
}
long LiveBuffers() {
  return detail::LiveBufferCount();
}
long InitializeCount() {
  return detail::InitializeCount();
}
// Counts the nodes that deletions have set aside and that are still waiting; AddMessage takes them
// over and frees them.
std::size_t NodesAwaitingFree() {
  Model& model = M();
  detail::ModelReadLock lock(model.mutex);
  return model.DeferredCount();
}

}  // namespace mapi::admin
