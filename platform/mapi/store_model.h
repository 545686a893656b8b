// The stores' contents: every device, its folder tree, messages and attachments, held in one
// model under one mutex. Objects handed to the library name nodes by id and look them up per
// call, so a moved message reports its new parent and a deleted one is simply gone.
//
// Entry ids are 20 bytes: 4 zero flag bytes, "TMEI", then the device id, the object type
// (MAPI_STORE, MAPI_FOLDER, MAPI_MESSAGE) and the object id, each 32-bit little-endian.
// Attachments have no entry id.
#pragma once

#include <array>
#include <compare>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/mapi/adaptive_shared_mutex.h"
#include "platform/mapi/property_bag.h"
#include "platform/mapi/store_values.h"

namespace mapi::detail {

using admin::DeviceId;
using admin::ObjectId;
using admin::ObjectKind;

inline constexpr std::size_t kEntryIdSize = 20;
// Store-assigned named-property ids start here, clear of the fixed tags the library uses.
inline constexpr ULONG kFirstNamedId = 0x8500;
inline constexpr ULONG kLastNamedId = 0xFFFE;

// A node's children in order. A deque, so that taking the oldest or the newest out of a folder
// of many thousands stays cheap: mail is mostly consumed in the order it arrived. Made on the
// first child only: an empty std::deque allocates, and most nodes (messages without
// attachments, attachments) never have children in two or three of their lists.
class ChildList {
 public:
  using Items = std::deque<ObjectId>;
  ChildList() = default;
  ChildList(const ChildList& other)
      : items_(other.items_ ? std::make_unique<Items>(*other.items_) : nullptr) {}
  ChildList& operator=(const ChildList& other) {
    if (this != &other) items_ = other.items_ ? std::make_unique<Items>(*other.items_) : nullptr;
    return *this;
  }
  ChildList(ChildList&&) noexcept = default;
  ChildList& operator=(ChildList&&) noexcept = default;

  Items::const_iterator begin() const { return All().begin(); }
  Items::const_iterator end() const { return All().end(); }
  std::size_t size() const { return items_ ? items_->size() : 0; }
  bool empty() const { return size() == 0; }
  ObjectId operator[](std::size_t index) const { return (*items_)[index]; }
  void push_back(ObjectId id) {
    if (!items_) items_ = std::make_unique<Items>();
    items_->push_back(id);
  }
  // False when the id is not listed.
  bool Remove(ObjectId id);

 private:
  const Items& All() const;
  std::unique_ptr<Items> items_;
};

struct Node {
  ObjectId id = admin::kNoObject;
  ObjectKind kind = ObjectKind::kNone;
  DeviceId device = 0;
  ObjectId parent = admin::kNoObject;
  std::u16string name;  // folders
  PropertyBag props;
  ChildList folders;      // a folder's subfolders, in creation order
  ChildList messages;     // a folder's contents, in arrival order
  ChildList attachments;  // a message's attachments
  ULONG attachNum = 0;    // an attachment's number
  ULONG nextAttachNum = 0;
  std::vector<std::vector<admin::Prop>> recipients;
  bool submitted = false;
  // Children taken out of any of its lists so far: a table's cursor that saw the same count
  // knows the rows it has passed are where it left them.
  std::uint64_t removals = 0;
};

struct NameKey {
  std::array<BYTE, 16> guid{};
  ULONG kind = MNID_ID;
  LONG id = 0;
  std::u16string name;
  auto operator<=>(const NameKey&) const = default;
};
NameKey MakeNameKey(const GUID& guid, ULONG kind, LONG id, std::u16string_view name);

struct Device {
  DeviceId id = 0;
  ObjectId store = 0, root = 0, ipm = 0, inbox = 0, outbox = 0, sent = 0, wastebasket = 0;
  std::vector<ULONG> omittedStoreProps;
  std::map<NameKey, ULONG> names;
  ULONG nextNamedId = kFirstNamedId;
};

using NodeMap = std::unordered_map<ObjectId, Node>;
// A node taken out of the model.
using NodeHandle = NodeMap::node_type;
// Nodes taken out of the model. Whoever erases holds one of these beyond the lock, so that the
// nodes' properties are freed after the lock is released, not while other threads wait on it.
using RemovedNodes = std::vector<NodeHandle>;

struct Model {
  // Shared by calls that only read the model, alone for every change (see ModelReadLock).
  AdaptiveSharedMutex mutex;
  DeviceId current = 0;
  std::function<DeviceId()> provider;
  std::function<void(DeviceId, ObjectId)> submitHandler;

  Node* Find(ObjectId id);
  const Node* Find(ObjectId id) const;
  Device* FindDevice(DeviceId id);
  const Device* FindDevice(DeviceId id) const;
  // Every change to the stores' contents goes through the members below, so that one place
  // sees each of them (what a store that keeps its contents, or a journal, builds on). The maps
  // are the model's own; what Find hands out is for reading, and only this file's functions
  // write through it.
  //
  // A new device with its id and nothing else yet.
  Device& AddDevice();
  // A new node, linked at the end of its parent's list.
  Node& Add(ObjectKind kind, DeviceId device, ObjectId parent);
  // The same with the contents made before the lock (see StageMessage).
  Node& Add(Node staged, ObjectKind kind, DeviceId device, ObjectId parent);
  void Link(Node& node, ObjectId parent);
  void Unlink(Node& node);
  // Unlinks the node and links it at the end of the new parent's list.
  void Move(Node& node, ObjectId parent);
  // Takes the node and everything under it out of the model, into *removed.
  void Erase(ObjectId id, RemovedNodes* removed);
  // Hands nodes the library's calls erased to the next maker of a new message, which frees them
  // (TakeDeferred); past kMaxDeferred waiting they stay in *removed for the caller to free. The
  // device's delivery made most of them, and its thread frees them into its own malloc arena
  // uncontended, where a free on the deleting thread queued on that arena's lock against the
  // maker's allocations and often slept on it.
  void DeferFree(RemovedNodes* removed);
  // The nodes waiting to be freed, swapped with *into (an empty list, which keeps its room).
  void TakeDeferred(RemovedNodes* into);
  std::size_t DeferredCount() const { return deferred.size(); }
  // A folder's PR_DISPLAY_NAME_W is its name; every other property is stored as it comes.
  void SetProp(Node& node, admin::Prop prop);
  // The same with the value in a map node made before the lock was taken, so that nothing is
  // allocated under it; staged is left holding whatever the value replaced (or nothing), for
  // the caller to free after the lock.
  void SetProp(Node& node, PropertyBag::node_type& staged);
  // Stored as it comes, whatever the node (what a stream leaves behind).
  void StoreProp(Node& node, admin::Prop prop);
  // False when the node had no such stored property.
  bool DeleteProp(Node& node, ULONG tag);
  // Replaces the recipient rows, or appends to them.
  void SetRecipients(Node& node, std::vector<std::vector<admin::Prop>> rows, bool append);
  // False when the message was submitted already (it stays submitted).
  bool MarkSubmitted(Node& node);
  // The id the device gave the name; with create, a new one when it has none and ids are
  // left. 0 otherwise.
  ULONG NamedPropId(Device& device, const NameKey& key, bool create);
  // The device, its store and everything in it.
  void EraseDevice(DeviceId id, RemovedNodes* removed);
  // Every device and node.
  void Clear();

 private:
  NodeMap nodes;
  std::map<DeviceId, Device> devices;
  ObjectId nextObject = 1;
  DeviceId nextDevice = 1;
  static constexpr std::size_t kMaxDeferred = 1024;
  RemovedNodes deferred;
};
Model& TheModel();

// A hold of the model's lock for reading: what runs under it reads the model and changes
// nothing shared but through its own lock or atomics (the fault registry, buffer counts), so
// that readers on several threads stay apart. Everything that changes the model, or a field
// of a node, takes ModelWriteLock.
using ModelReadLock = std::shared_lock<AdaptiveSharedMutex>;
using ModelWriteLock = std::lock_guard<AdaptiveSharedMutex>;

// Everything below expects the model's mutex to be held.
std::vector<BYTE> EntryIdLocked(const Node& node);
// The node an entry id names on the device; kNoObject with *error set otherwise
// (MAPI_E_INVALID_ENTRYID for bytes of no id of this device, MAPI_E_NOT_FOUND for a gone one).
ObjectId ResolveEntryIdLocked(const Model& model, DeviceId device, const BYTE* bytes,
                              std::size_t size, HRESULT* error);
// Stored first, then computed; none when the object has no such property.
std::optional<admin::Prop> ReadPropLocked(const Model& model, const Node& node, ULONG tag);
// The same without copying a stored property: the stored one itself, or the computed one put
// in *computed; null when there is none. Valid while the lock is held and *computed lives.
const admin::Prop* FindPropLocked(const Model& model, const Node& node, ULONG tag,
                                  std::optional<admin::Prop>* computed);
std::vector<ULONG> ReadableTagsLocked(const Model& model, const Node& node);
// The value of a computed number (PR_HASATTACH, PR_MESSAGE_FLAGS, PR_ATTACH_NUM,
// PR_ATTACH_SIZE) of the node, as its computed property holds it; none for any other tag or
// when the node has no such value. A stored property of the tag comes first, and is not looked
// at here.
std::optional<std::int64_t> ComputedNumberLocked(const Node& node, ULONG tag);
// Properties the store works out itself and the library may not set.
bool IsComputedTag(ObjectKind kind, ULONG tag);
DeviceId CreateDeviceLocked(Model& model, const admin::DeviceOptions& options);
ObjectId CreateFolderLocked(Model& model, ObjectId parent, std::u16string_view name);
ObjectId AddMessageLocked(Model& model, ObjectId folder, const admin::MessageSpec& spec);
// A new message's properties and recipients, copied from spec before the model's lock is taken:
// a message of a few properties and a body costs a dozen allocations and copies, which under
// the lock kept every other store call waiting. Its attachments are added under the lock.
Node StageMessage(const admin::MessageSpec& spec);
// Adds the staged message at the end of folder, with the attachments of spec; staged is left
// as it was when there is no such folder.
ObjectId AddStagedMessageLocked(Model& model, ObjectId folder, Node&& staged,
                                const admin::MessageSpec& spec);
ObjectId AddAttachmentLocked(Model& model, ObjectId message, const admin::AttachmentSpec& spec);
ObjectId CopyMessageLocked(Model& model, ObjectId message, ObjectId folder);
admin::Event EventLocked(const Model& model, const Node& node, ULONG eventType);
// The event EventLocked makes for a new message, from its staged properties before the lock;
// the ids, known once it is in the model, are added after the lock by AddMessageIds.
admin::Event MessageEvent(const Node& staged, ULONG eventType);
void AddMessageIds(admin::Event* event, DeviceId device, ObjectId message, ObjectId folder);
ULONG ObjectTypeOf(ObjectKind kind);

// Takes the lock: "folder Inbox", "message 12", "attachment 12/0".
std::string ObjectName(ObjectId id);

// The entry id of an object of the kind (none for attachments), needing no lock.
std::vector<BYTE> EntryIdOf(DeviceId device, ObjectKind kind, ObjectId id);
// The same into kEntryIdSize bytes at out, for a store, folder or message.
void WriteEntryId(DeviceId device, ObjectKind kind, ObjectId id, BYTE* out);

// Parses the id part of an entry id without looking anything up.
bool ParseEntryId(const BYTE* bytes, std::size_t size, DeviceId* device, ULONG* type,
                  ObjectId* object);

}  // namespace mapi::detail
