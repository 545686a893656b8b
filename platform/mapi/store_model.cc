/*
 * Keeps devices, folders, messages and attachments as nodes in one map, tied together by ids, and
 * turns them into properties, entry ids and events. Model's members change the maps and child
 * lists; the functions ending in Locked build devices, folders, messages and copies on top of them
 * and expect the caller to hold the model's mutex. A property read looks at what the node has
 * stored first and then works out values such as entry ids and attachment sizes. Erased nodes
 * leave as map handles, so their memory can be freed after the lock is released.
 */
#include "platform/mapi/store_model.h"

#include <algorithm>
#include <cstring>
#include "platform/mapi/tags.h"

namespace mapi::detail {
namespace {

constexpr BYTE kMagic[4] = {'T', 'M', 'E', 'I'};

void PutLong(BYTE* out, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<BYTE>(value >> (8 * i));
}

// Each byte is widened to 32 unsigned bits before the shift; as a plain BYTE it would become a
// signed int, and 0x80 shifted by 24 would run into the sign bit.
std::uint32_t GetLong(const BYTE* in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(in[i]) << (8 * i);
  return value;
}

std::optional<admin::Prop> Binary(ULONG tag, std::vector<BYTE> bytes) {
  return admin::Prop::Binary(tag, std::move(bytes));
}

// A special folder can be erased while its device still records the id; the property is then
// absent instead of naming a folder that is gone.
std::optional<admin::Prop> FolderIdProp(const Model& model, ObjectId folder, ULONG tag) {
  const Node* node = model.Find(folder);
  if (!node) return std::nullopt;
  return Binary(tag, EntryIdLocked(*node));
}

std::optional<admin::Prop> StoreProp(const Model& model, const Node& store, ULONG tag) {
  const Device* device = model.FindDevice(store.device);
  if (!device) return std::nullopt;
  // Checked before the switch, so an omitted tag has no computed value whichever case would have
  // answered it. The whole tag is compared, type included.
  if (std::find(device->omittedStoreProps.begin(), device->omittedStoreProps.end(), tag) !=
      device->omittedStoreProps.end()) {
    return std::nullopt;
  }
  switch (tag) {
    case PR_IPM_SUBTREE_ENTRYID:
      return FolderIdProp(model, device->ipm, tag);
    case PR_CE_INBOX_ENTRYID:
      return FolderIdProp(model, device->inbox, tag);
    case PR_CE_OUTBOX_ENTRYID:
      return FolderIdProp(model, device->outbox, tag);
    case PR_IPM_SENTMAIL_ENTRYID:
      return FolderIdProp(model, device->sent, tag);
    case PR_IPM_WASTEBASKET_ENTRYID:
      return FolderIdProp(model, device->wastebasket, tag);
    case PR_ENTRYID:
      return Binary(tag, EntryIdLocked(store));
    case PR_DISPLAY_NAME_W:
      return admin::Prop::Unicode(tag, u"Device Store");
    default:
      return std::nullopt;
  }
}

}  // namespace

// Folders and stores have no computed numbers and fall to the default. A message without
// attachments gives 0 for PR_HASATTACH, not none.
std::optional<std::int64_t> ComputedNumberLocked(const Node& node, ULONG tag) {
  switch (node.kind) {
    case ObjectKind::kMessage:
      if (tag == PR_HASATTACH) return node.attachments.empty() ? 0 : 1;
      // Every message has flags; one nobody set has none raised.
      if (tag == PR_MESSAGE_FLAGS) return 0;
      return std::nullopt;
    case ObjectKind::kAttachment: {
      if (tag == PR_ATTACH_NUM) return static_cast<LONG>(node.attachNum);
      if (tag != PR_ATTACH_SIZE) return std::nullopt;
      // The size is known once the data is on the device.
      auto data = node.props.find(PR_ATTACH_DATA_BIN);
      if (data == node.props.end()) return std::nullopt;
      return static_cast<LONG>(data->second.bytes.size());
    }
    default:
      return std::nullopt;
  }
}

namespace {

// The cases fall through from the special to the general: a folder tries its name, then the ids it
// shares with messages, then the numbers, where ComputedNumberLocked has nothing for it. The order
// of the cases therefore matters.
std::optional<admin::Prop> ComputedProp(const Model& model, const Node& node, ULONG tag) {
  switch (node.kind) {
    case ObjectKind::kStore:
      return StoreProp(model, node, tag);
    case ObjectKind::kFolder:
      if (tag == PR_DISPLAY_NAME_W) return admin::Prop::Unicode(tag, node.name);
      [[fallthrough]];
    case ObjectKind::kMessage:
      if (tag == PR_ENTRYID) return Binary(tag, EntryIdLocked(node));
      if (tag == PR_PARENT_ENTRYID) {
        const Node* parent = model.Find(node.parent);
        // A node without a parent in the model, such as a device's root folder, reports itself as
        // its parent.
        return Binary(tag, EntryIdLocked(parent ? *parent : node));
      }
      [[fallthrough]];
    case ObjectKind::kAttachment:
      if (const std::optional<std::int64_t> number = ComputedNumberLocked(node, tag)) {
        admin::Prop prop;
        prop.tag = tag;
        prop.number = *number;
        return prop;
      }
      return std::nullopt;
    case ObjectKind::kNone:
      break;
  }
  return std::nullopt;
}

// The tags ReadableTagsLocked tries and a lookup of unspecified type searches. A tag that
// ComputedProp answers but that is not listed here could be read by its exact tag, yet would be
// neither enumerated nor found by its id alone.
const ULONG kComputedTags[] = {
    PR_ENTRYID,           PR_PARENT_ENTRYID,       PR_HASATTACH,
    PR_MESSAGE_FLAGS,     PR_ATTACH_NUM,           PR_ATTACH_SIZE,
    PR_DISPLAY_NAME_W,    PR_IPM_SUBTREE_ENTRYID,  PR_CE_INBOX_ENTRYID,
    PR_CE_OUTBOX_ENTRYID, PR_IPM_SENTMAIL_ENTRYID, PR_IPM_WASTEBASKET_ENTRYID};

}  // namespace

// Fills only the field that belongs to the kind. NameKey compares all its fields, so copying an
// unused id or name too would make two keys for the same property differ.
NameKey MakeNameKey(const GUID& guid, ULONG kind, LONG id, std::u16string_view name) {
  NameKey key;
  std::memcpy(key.guid.data(), &guid, sizeof(GUID));
  key.kind = kind;
  if (kind == MNID_ID) {
    key.id = id;
  } else {
    key.name = name;
  }
  return key;
}

// The shared empty list lets begin() and end() work on a node that never had a child, without
// allocating one during a read.
const ChildList::Items& ChildList::All() const {
  static const Items none;
  return items_ ? *items_ : none;
}

// Searches from the front, so the oldest child is found at once and the newest after a walk over
// the whole list.
bool ChildList::Remove(ObjectId id) {
  if (!items_) return false;
  const auto listed = std::find(items_->begin(), items_->end(), id);
  if (listed == items_->end()) return false;
  items_->erase(listed);
  return true;
}

// The pointer survives later additions, since an unordered_map does not move its elements when it
// grows. It ends when the node is freed.
Node* Model::Find(ObjectId id) {
  auto found = nodes.find(id);
  return found == nodes.end() ? nullptr : &found->second;
}

const Node* Model::Find(ObjectId id) const {
  auto found = nodes.find(id);
  return found == nodes.end() ? nullptr : &found->second;
}

Device* Model::FindDevice(DeviceId id) {
  auto found = devices.find(id);
  return found == devices.end() ? nullptr : &found->second;
}

const Device* Model::FindDevice(DeviceId id) const {
  auto found = devices.find(id);
  return found == devices.end() ? nullptr : &found->second;
}

Node& Model::Add(ObjectKind kind, DeviceId device, ObjectId parent) {
  const ObjectId id = nextObject++;
  Node& node = nodes[id];
  node.id = id;
  node.kind = kind;
  node.device = device;
  // Link comes last because it files the node by its kind and id, which must be set by then.
  Link(node, parent);
  return node;
}

// The staged properties and recipients are kept; id, kind, device and parent are overwritten,
// whatever the staged node held.
Node& Model::Add(Node staged, ObjectKind kind, DeviceId device, ObjectId parent) {
  const ObjectId id = nextObject++;
  Node& node = nodes.emplace(id, std::move(staged)).first->second;
  node.id = id;
  node.kind = kind;
  node.device = device;
  Link(node, parent);
  return node;
}

// Does not take the node out of an earlier parent's list; Move calls Unlink first for that. With
// an unknown parent the node is in the model but in no list, which is how a store and a root
// folder stand.
void Model::Link(Node& node, ObjectId parent) {
  node.parent = parent;
  Node* owner = Find(parent);
  if (!owner) return;
  if (node.kind == ObjectKind::kFolder) owner->folders.push_back(node.id);
  if (node.kind == ObjectKind::kMessage) owner->messages.push_back(node.id);
  if (node.kind == ObjectKind::kAttachment) owner->attachments.push_back(node.id);
}

// Leaves node.parent as it was, so the caller must link the node again or take it out of the
// model.
void Model::Unlink(Node& node) {
  Node* owner = Find(node.parent);
  if (!owner) return;
  ChildList* list = node.kind == ObjectKind::kFolder    ? &owner->folders
                    : node.kind == ObjectKind::kMessage ? &owner->messages
                                                        : &owner->attachments;
  // Ids are never reused, so the node is listed once at most.
  if (list->Remove(node.id)) ++owner->removals;
}

// Parents go into *removed before their children: erasing folder 5 with message 8 and its
// attachment 9 appends 5, 8, 9. An unknown id changes nothing.
void Model::Erase(ObjectId id, RemovedNodes* removed) {
  auto found = nodes.find(id);
  if (found == nodes.end()) return;
  Unlink(found->second);
  removed->push_back(nodes.extract(found));
  // The node stays where it is while its handle moves, and no one changes its lists now.
  const Node& node = removed->back().mapped();
  for (const ChildList* list : {&node.folders, &node.messages, &node.attachments}) {
    for (ObjectId child : *list) {
      Node* childNode = Find(child);
      if (childNode) childNode->parent = admin::kNoObject;  // nothing left to unlink from
      Erase(child, removed);
    }
  }
}

void Model::DeferFree(RemovedNodes* removed) {
  // All or nothing: with 1000 waiting, 24 more are taken, but of 25 none are, and the caller keeps
  // them.
  if (deferred.size() + removed->size() > kMaxDeferred) return;
  for (NodeHandle& node : *removed) deferred.push_back(std::move(node));
  removed->clear();
}

// A swap costs the same however many nodes wait, so the lock is held briefly. Anything *into held
// would become the waiting list, past DeferFree's limit, hence the need for an empty one.
void Model::TakeDeferred(RemovedNodes* into) {
  deferred.swap(*into);
}

Device& Model::AddDevice() {
  const DeviceId id = nextDevice++;
  Device& device = devices[id];  // map nodes stay put while more devices are added
  device.id = id;
  return device;
}

// Moving to the same parent puts the node last and still counts as a removal, which tells a
// table's cursor that rows have shifted. The node keeps its device, so the parent has to be on the
// same one.
void Model::Move(Node& node, ObjectId parent) {
  Unlink(node);
  Link(node, parent);
}

void Model::SetProp(Node& node, admin::Prop prop) {
  if (node.kind == ObjectKind::kFolder && prop.tag == PR_DISPLAY_NAME_W) {
    node.name = std::move(prop.text);
  } else {
    StoreProp(node, std::move(prop));
  }
}

// staged must hold a map node, as its value is read at once.
void Model::SetProp(Node& node, PropertyBag::node_type& staged) {
  admin::Prop& prop = staged.mapped();
  if (node.kind == ObjectKind::kFolder && prop.tag == PR_DISPLAY_NAME_W) {
    // Swapping hands the old name back in staged, so its memory too is freed after the lock.
    node.name.swap(prop.text);
    return;
  }
  auto stored = node.props.find(staged.key());
  if (stored != node.props.end()) {
    std::swap(stored->second, prop);
  } else {
    node.props.insert(std::move(staged));
  }
}

// Replaces a value of the same tag. The key is the whole tag, so a property with the same id but
// another type stays beside it.
void Model::StoreProp(Node& node, admin::Prop prop) {
  const ULONG tag = prop.tag;
  node.props[tag] = std::move(prop);
}

bool Model::DeleteProp(Node& node, ULONG tag) {
  return node.props.erase(tag) != 0;
}

void Model::SetRecipients(Node& node, std::vector<std::vector<admin::Prop>> rows, bool append) {
  if (!append) node.recipients.clear();
  for (auto& row : rows) node.recipients.push_back(std::move(row));
}

bool Model::MarkSubmitted(Node& node) {
  const bool first = !node.submitted;
  node.submitted = true;
  return first;
}

// 0 can mean "no id" because ids start at 0x8500. The last one, 0xFFFE, is still given out, so a
// device can name 31487 properties; after that only names it already knows get an id.
ULONG Model::NamedPropId(Device& device, const NameKey& key, bool create) {
  auto found = device.names.find(key);
  if (found != device.names.end()) return found->second;
  if (!create || device.nextNamedId > kLastNamedId) return 0;
  const ULONG id = device.nextNamedId++;
  device.names.emplace(key, id);
  return id;
}

void Model::EraseDevice(DeviceId id, RemovedNodes* removed) {
  Device* found = FindDevice(id);
  if (!found) return;
  // The store and the root folder are two separate trees, neither a child of the other, so each is
  // erased by itself. The device's record goes last because found points into it.
  Erase(found->store, removed);
  Erase(found->root, removed);
  devices.erase(id);
}

// The id counters run on, so an id handed out before the clearing finds nothing afterwards instead
// of naming a new node. The current device, provider and submit handler stay too.
void Model::Clear() {
  nodes.clear();
  devices.clear();
  deferred.clear();
}

Model& TheModel() {
  static Model model;
  return model;
}

ULONG ObjectTypeOf(ObjectKind kind) {
  switch (kind) {
    case ObjectKind::kStore:
      return MAPI_STORE;
    case ObjectKind::kFolder:
      return MAPI_FOLDER;
    case ObjectKind::kMessage:
      return MAPI_MESSAGE;
    case ObjectKind::kAttachment:
      return MAPI_ATTACH;
    case ObjectKind::kNone:
      break;
  }
  return 0;
}

// out needs room for kEntryIdSize bytes. For message 12 on device 1 the last twelve bytes are 01
// 00 00 00, 05 00 00 00, 0C 00 00 00, as MAPI_MESSAGE is 5.
void WriteEntryId(DeviceId device, ObjectKind kind, ObjectId object, BYTE* out) {
  std::memset(out, 0, 4);
  std::memcpy(out + 4, kMagic, 4);
  PutLong(out + 8, device);
  PutLong(out + 12, ObjectTypeOf(kind));
  PutLong(out + 16, object);
}

std::vector<BYTE> EntryIdOf(DeviceId device, ObjectKind kind, ObjectId object) {
  if (kind == ObjectKind::kAttachment || kind == ObjectKind::kNone) return {};
  std::vector<BYTE> id(kEntryIdSize);
  WriteEntryId(device, kind, object, id.data());
  return id;
}

std::vector<BYTE> EntryIdLocked(const Node& node) {
  return EntryIdOf(node.device, node.kind, node.id);
}

// Checks the form only: the type may be any number, and whether the object exists is for
// ResolveEntryIdLocked to find out. The outputs are left alone when the size or the first eight
// bytes are wrong.
bool ParseEntryId(const BYTE* bytes, std::size_t size, DeviceId* device, ULONG* type,
                  ObjectId* object) {
  if (!bytes || size != kEntryIdSize) return false;
  if (GetLong(bytes) != 0 || std::memcmp(bytes + 4, kMagic, 4) != 0) return false;
  *device = GetLong(bytes + 8);
  *type = GetLong(bytes + 12);
  *object = GetLong(bytes + 16);
  return *object != admin::kNoObject;
}

ObjectId ResolveEntryIdLocked(const Model& model, DeviceId device, const BYTE* bytes,
                              std::size_t size, HRESULT* error) {
  DeviceId idDevice = 0;
  ULONG type = 0;
  ObjectId object = admin::kNoObject;
  // An id from another device counts as invalid even if its object exists there.
  if (!ParseEntryId(bytes, size, &idDevice, &type, &object) || idDevice != device) {
    *error = MAPI_E_INVALID_ENTRYID;
    return admin::kNoObject;
  }
  const Node* node = model.Find(object);
  if (!node) {
    *error = MAPI_E_NOT_FOUND;
    return admin::kNoObject;
  }
  // The type in the id must be the node's own, so a message's number in an id marked as a folder
  // does not resolve. This can only be checked once the node is found; for a gone node the answer
  // is MAPI_E_NOT_FOUND whatever the type says.
  if (node->device != device || ObjectTypeOf(node->kind) != type) {
    *error = MAPI_E_INVALID_ENTRYID;
    return admin::kNoObject;
  }
  *error = S_OK;
  return object;
}

const admin::Prop* FindPropLocked(const Model& model, const Node& node, ULONG tag,
                                  std::optional<admin::Prop>* computed) {
  // The caller knows the id but not the type, so types are ignored in the comparison. Stored
  // properties are walked one by one, as the map can only be searched by whole tag.
  if (PROP_TYPE(tag) == PT_UNSPECIFIED) {
    for (const auto& [stored, prop] : node.props) {
      if (PROP_ID(stored) == PROP_ID(tag)) return &prop;
    }
    for (ULONG computedTag : kComputedTags) {
      if (PROP_ID(computedTag) == PROP_ID(tag)) {
        *computed = ComputedProp(model, node, computedTag);
        // The first computed tag with this id decides, even when this node has no value for it.
        return *computed ? &**computed : nullptr;
      }
    }
    return nullptr;
  }
  auto stored = node.props.find(tag);
  if (stored != node.props.end()) return &stored->second;
  *computed = ComputedProp(model, node, tag);
  return *computed ? &**computed : nullptr;
}

std::optional<admin::Prop> ReadPropLocked(const Model& model, const Node& node, ULONG tag) {
  std::optional<admin::Prop> computed;
  const admin::Prop* prop = FindPropLocked(model, node, tag, &computed);
  if (!prop) return std::nullopt;
  // computed is filled only when nothing stored matched, so a value in it is the one prop points
  // to and can be returned without a copy.
  if (computed) return computed;
  return *prop;
}

std::vector<ULONG> ReadableTagsLocked(const Model& model, const Node& node) {
  std::vector<ULONG> tags;
  for (const auto& entry : node.props) tags.push_back(entry.first);
  for (ULONG tag : kComputedTags) {
    // Skipping the stored tags keeps a tag from being listed twice, for example PR_MESSAGE_FLAGS
    // on a message that had its flags set.
    if (!node.props.contains(tag) && ComputedProp(model, node, tag)) tags.push_back(tag);
  }
  return tags;
}

// Narrower than kComputedTags on purpose of use: PR_MESSAGE_FLAGS is missing because its computed
// 0 is just a default that a stored value replaces, and a folder's PR_DISPLAY_NAME_W because
// SetProp turns it into the folder's name.
bool IsComputedTag(ObjectKind kind, ULONG tag) {
  switch (kind) {
    case ObjectKind::kStore:
      return tag == PR_ENTRYID;
    case ObjectKind::kFolder:
      return tag == PR_ENTRYID || tag == PR_PARENT_ENTRYID;
    case ObjectKind::kMessage:
      return tag == PR_ENTRYID || tag == PR_PARENT_ENTRYID || tag == PR_HASATTACH;
    case ObjectKind::kAttachment:
      return tag == PR_ATTACH_NUM || tag == PR_ATTACH_SIZE;
    case ObjectKind::kNone:
      break;
  }
  return false;
}

// Nodes are made in a fixed order. In a new model the store gets id 1, the root 2, the IPM subtree
// 3, the inbox 4, and the outbox, sent and deleted folders 5 to 7; the folders of the options
// follow from 8.
DeviceId CreateDeviceLocked(Model& model, const admin::DeviceOptions& options) {
  Device& device = model.AddDevice();
  const DeviceId id = device.id;
  device.omittedStoreProps = options.omitStoreProps;
  device.store = model.Add(ObjectKind::kStore, id, admin::kNoObject).id;
  device.root = CreateFolderLocked(model, admin::kNoObject, u"Root");
  // The root hangs off no folder; record its device by hand.
  model.Find(device.root)->device = id;
  // From here on each folder copies its device from its parent, so the root's device must be set
  // before the first subfolder is made.
  device.ipm = CreateFolderLocked(model, device.root, u"IPM_SUBTREE");
  device.inbox = CreateFolderLocked(model, device.ipm, u"Inbox");
  device.outbox = CreateFolderLocked(model, device.ipm, u"Outbox");
  device.sent = CreateFolderLocked(model, device.ipm, u"Sent Items");
  device.wastebasket = CreateFolderLocked(model, device.ipm, u"Deleted Items");
  for (const admin::FolderSpec& spec : options.folders) {
    ObjectId parent = device.ipm;
    switch (spec.parent) {
      case admin::Special::kRoot:
        parent = device.root;
        break;
      case admin::Special::kIpmSubtree:
        parent = device.ipm;
        break;
      case admin::Special::kInbox:
        parent = device.inbox;
        break;
      case admin::Special::kOutbox:
        parent = device.outbox;
        break;
      case admin::Special::kSentItems:
        parent = device.sent;
        break;
      case admin::Special::kDeletedItems:
        parent = device.wastebasket;
        break;
    }
    CreateFolderLocked(model, parent, spec.name);
  }
  return id;
}

// Names are not compared, so asking twice for the same name makes two folders.
ObjectId CreateFolderLocked(Model& model, ObjectId parent, std::u16string_view name) {
  const Node* owner = model.Find(parent);
  // A missing owner is accepted only for kNoObject, which makes a folder without a parent and with
  // device 0; an id that names no folder is refused.
  if (parent != admin::kNoObject && (!owner || owner->kind != ObjectKind::kFolder)) {
    return admin::kNoObject;
  }
  Node& node = model.Add(ObjectKind::kFolder, owner ? owner->device : 0, parent);
  node.name = name;
  return node.id;
}

ObjectId AddAttachmentLocked(Model& model, ObjectId message, const admin::AttachmentSpec& spec) {
  Node* owner = model.Find(message);
  if (!owner || owner->kind != ObjectKind::kMessage) return admin::kNoObject;
  // The number comes from a counter, not from the length of the list, so it is not given out
  // again: after 0, 1 and 2, with 1 deleted, the next is 3.
  const ULONG number = owner->nextAttachNum++;
  const DeviceId device = owner->device;
  Node& node = model.Add(ObjectKind::kAttachment, device, message);
  node.attachNum = number;
  // The general properties go in first, so that the file name, method, status and data below win
  // over the same tags in spec.props.
  for (const admin::Prop& prop : spec.props) model.StoreProp(node, prop);
  if (!spec.fileName.empty()) {
    model.StoreProp(node, admin::Prop::Unicode(PR_ATTACH_FILENAME_W, spec.fileName));
  }
  // A method of 0 is taken as not given and leaves one from spec.props in place, whereas a status
  // of 0 is stored, since its absence shows in the optional.
  if (spec.method != 0) {
    model.StoreProp(node, admin::Prop::Long(PR_ATTACH_METHOD, static_cast<LONG>(spec.method)));
  }
  if (spec.status) {
    model.StoreProp(node, admin::Prop::Long(PR_MSG_STATUS, static_cast<LONG>(*spec.status)));
  }
  // Data that is present but empty is stored as well, and PR_ATTACH_SIZE then reads 0 instead of
  // being absent.
  if (spec.data) model.StoreProp(node, admin::Prop::Binary(PR_ATTACH_DATA_BIN, *spec.data));
  return node.id;
}

// Makes the message wholly under the lock; StageMessage followed by AddStagedMessageLocked gives
// the same contents with less work under it.
ObjectId AddMessageLocked(Model& model, ObjectId folder, const admin::MessageSpec& spec) {
  const Node* owner = model.Find(folder);
  if (!owner || owner->kind != ObjectKind::kFolder) return admin::kNoObject;
  Node& node = model.Add(ObjectKind::kMessage, owner->device, folder);
  const ObjectId id = node.id;
  for (const admin::Prop& prop : spec.props) model.StoreProp(node, prop);
  model.SetRecipients(node, spec.recipients, false);
  for (const admin::AttachmentSpec& attachment : spec.attachments) {
    AddAttachmentLocked(model, id, attachment);
  }
  return id;
}

// Needs no lock because it touches no model. When spec.props has a tag twice, the later value
// wins, as it does in AddMessageLocked.
Node StageMessage(const admin::MessageSpec& spec) {
  Node staged;
  for (const admin::Prop& prop : spec.props) staged.props[prop.tag] = prop;
  staged.recipients = spec.recipients;
  return staged;
}

ObjectId AddStagedMessageLocked(Model& model, ObjectId folder, Node&& staged,
                                const admin::MessageSpec& spec) {
  const Node* owner = model.Find(folder);
  // Tested before staged is moved from, which is what leaves it intact for the caller on failure.
  if (!owner || owner->kind != ObjectKind::kFolder) return admin::kNoObject;
  const ObjectId id = model.Add(std::move(staged), ObjectKind::kMessage, owner->device, folder).id;
  for (const admin::AttachmentSpec& attachment : spec.attachments) {
    AddAttachmentLocked(model, id, attachment);
  }
  return id;
}

ObjectId CopyMessageLocked(Model& model, ObjectId message, ObjectId folder) {
  const Node* source = model.Find(message);
  const Node* destination = model.Find(folder);
  if (!source || source->kind != ObjectKind::kMessage || !destination ||
      destination->kind != ObjectKind::kFolder) {
    return admin::kNoObject;
  }
  const ChildList attachments = source->attachments;
  Node copy = *source;
  Node& node = model.Add(ObjectKind::kMessage, destination->device, folder);
  // Only these three fields are carried over. The source's child lists would make the copy claim
  // the source's attachments, and without its submitted mark the copy can be submitted in its own
  // right.
  node.props = std::move(copy.props);
  node.recipients = std::move(copy.recipients);
  node.nextAttachNum = copy.nextAttachNum;
  const ObjectId id = node.id;
  for (ObjectId attachment : attachments) {
    const Node* original = model.Find(attachment);
    if (!original) continue;
    Node attachmentCopy = *original;
    Node& added = model.Add(ObjectKind::kAttachment, attachmentCopy.device, id);
    // Attachments keep their numbers, gaps included: a source with 0 and 2 and a counter at 3
    // gives a copy with 0 and 2 whose next attachment is 3.
    added.attachNum = attachmentCopy.attachNum;
    added.props = std::move(attachmentCopy.props);
  }
  return id;
}

// Class and flags come from stored properties alone, so a message whose flags were never set
// leaves the event's field at its default. Without a parent in the model, parentId is not filled
// in.
admin::Event EventLocked(const Model& model, const Node& node, ULONG eventType) {
  admin::Event event;
  event.eventType = eventType;
  event.entryId = EntryIdLocked(node);
  const Node* parent = model.Find(node.parent);
  if (parent) event.parentId = EntryIdLocked(*parent);
  event.objectType = ObjectTypeOf(node.kind);
  auto messageClass = node.props.find(PR_MESSAGE_CLASS_W);
  if (messageClass != node.props.end()) event.messageClass = messageClass->second.text;
  auto flags = node.props.find(PR_MESSAGE_FLAGS);
  if (flags != node.props.end()) event.messageFlags = static_cast<ULONG>(flags->second.number);
  return event;
}

// Has to read the same properties as EventLocked, or events for new messages would differ from
// those made from the model.
admin::Event MessageEvent(const Node& staged, ULONG eventType) {
  admin::Event event;
  event.eventType = eventType;
  event.objectType = MAPI_MESSAGE;
  auto messageClass = staged.props.find(PR_MESSAGE_CLASS_W);
  if (messageClass != staged.props.end()) event.messageClass = messageClass->second.text;
  auto flags = staged.props.find(PR_MESSAGE_FLAGS);
  if (flags != staged.props.end()) event.messageFlags = static_cast<ULONG>(flags->second.number);
  return event;
}

// Builds both ids from the numbers alone, so it works even if the message has been moved or
// deleted since the lock was released.
void AddMessageIds(admin::Event* event, DeviceId device, ObjectId message, ObjectId folder) {
  event->entryId = EntryIdOf(device, ObjectKind::kMessage, message);
  event->parentId = EntryIdOf(device, ObjectKind::kFolder, folder);
}

// Must not be called by a thread that already holds the model's mutex, since it takes the lock
// itself.
std::string ObjectName(ObjectId id) {
  Model& model = TheModel();
  ModelReadLock lock(model.mutex);
  const Node* node = model.Find(id);
  if (!node) return "gone " + std::to_string(id);
  switch (node->kind) {
    case ObjectKind::kStore:
      return "store " + std::to_string(id);
    case ObjectKind::kFolder: {
      std::string name;
      // Each UTF-16 unit outside ASCII becomes one '?', so a character made of a surrogate pair
      // shows as two.
      for (char16_t c : node->name) name += c < 0x80 ? static_cast<char>(c) : '?';
      return "folder " + name;
    }
    case ObjectKind::kMessage:
      return "message " + std::to_string(id);
    case ObjectKind::kAttachment:
      return "attachment " + std::to_string(node->parent) + "/" + std::to_string(node->attachNum);
    case ObjectKind::kNone:
      break;
  }
  return "object " + std::to_string(id);
}

}  // namespace mapi::detail
