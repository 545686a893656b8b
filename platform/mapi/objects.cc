#include "platform/mapi/objects.h"

#include <algorithm>
#include <cstring>

#include "platform/ce/sharded_counter.h"
#include "platform/mapi/buffers.h"
#include "platform/mapi/call_log.h"
#include "platform/mapi/faults.h"
#include "platform/mapi/notifications.h"
#include "platform/mapi/streams.h"
#include "platform/mapi/tables.h"

namespace mapi::detail {
namespace {

using admin::Op;

constexpr HRESULT MAPI_E_COMPUTED = MakeHResult(0x8004011Au);

constinit ce::ShardedCounter liveObjects;

// An opened entry is a folder, message or store, never a stream: a caller that asked for one
// would use the object it got through the wrong interface.
bool AcceptsInterface(const IID* iid) {
  return !iid || IsEqualIID(*iid, IID_IUnknown);
}

}  // namespace

void CountObjectCreated() {
  liveObjects.Add(1);
}
void CountObjectDestroyed() {
  liveObjects.Add(-1);
}
long LiveObjectCount() {
  return liveObjects.Sum();
}

namespace {

// The value a read of tag answers, in the type the read asked for (see BuildValuesLocked).
const admin::Prop* ResolveValueLocked(const Model& model, const Node& node, ULONG tag, bool unicode,
                                      std::optional<admin::Prop>* scratch) {
  const ULONG type = PROP_TYPE(tag);
  if (type != PT_UNSPECIFIED && !IsStringType(type)) {
    return FindPropLocked(model, node, tag, scratch);
  }
  const ULONG wanted = type != PT_UNSPECIFIED ? type : unicode ? PT_UNICODE : PT_STRING8;
  const ULONG other = wanted == PT_UNICODE ? PT_STRING8 : PT_UNICODE;
  const admin::Prop* prop = FindPropLocked(model, node, CHANGE_PROP_TYPE(tag, wanted), scratch);
  if (!prop) {
    prop = FindPropLocked(model, node, type == PT_UNSPECIFIED ? tag : CHANGE_PROP_TYPE(tag, other),
                          scratch);
  }
  if (!prop || !IsStringType(prop->type()) || prop->type() == wanted) return prop;
  admin::Prop converted = AsStringType(*prop, wanted);  // prop may live in *scratch
  *scratch = std::move(converted);
  return &**scratch;
}

// The node whose entry id a read of tag on node answers, when that id is computed: a folder's
// or message's own id or its parent's (its own when it has none), unless a stored property
// of the tag comes first. Null for everything else.
const Node* ComputedIdSourceLocked(const Model& model, const Node& node, ULONG tag) {
  if (node.kind != ObjectKind::kFolder && node.kind != ObjectKind::kMessage) return nullptr;
  if (tag != PR_ENTRYID && tag != PR_PARENT_ENTRYID) return nullptr;
  if (node.props.contains(tag)) return nullptr;
  if (tag == PR_ENTRYID) return &node;
  const Node* parent = model.Find(node.parent);
  return parent ? parent : &node;
}

}  // namespace

std::vector<ULONG> AllPropertyTagsLocked(const Model& model, const Node& node) {
  std::vector<ULONG> tags;
  for (ULONG tag : ReadableTagsLocked(model, node)) {
    if (IsStringType(PROP_TYPE(tag))) tag = CHANGE_PROP_TYPE(tag, PT_UNSPECIFIED);
    // A property kept in both string forms is read once.
    if (std::find(tags.begin(), tags.end(), tag) == tags.end()) tags.push_back(tag);
  }
  return tags;
}

SPropValue* BuildValuesLocked(const Model& model, const Node& node, const ULONG* tags,
                              std::size_t count, bool unicode, bool* errors) {
  *errors = false;
  // Room for a short string or two, such as an attachment's name, in the array's own block.
  constexpr std::size_t kStringRoom = 64;
  auto* values = static_cast<SPropValue*>(
      AllocateRoot(sizeof(SPropValue) * (count == 0 ? 1 : count), kStringRoom));
  if (!values) return nullptr;
  MarkValueArray(values, count);
  const bool faults = FaultsInjected();
  for (std::size_t i = 0; i < count; ++i) {
    const std::optional<SCODE> injected =
        faults ? TakePropertyError(node.id, tags[i]) : std::nullopt;
    if (injected) {
      ErrorValue(tags[i], *injected, &values[i]);
      *errors = true;
      continue;
    }
    // Computed ids are written straight into the caller's buffer: made as a property first,
    // each cost an allocation and a free under the model's lock, twice for every row of a
    // table of messages.
    if (const Node* source = ComputedIdSourceLocked(model, node, tags[i])) {
      auto* bytes = static_cast<BYTE*>(AllocateChild(kEntryIdSize + 1, values));
      if (!bytes) {
        FreeRoot(values);
        return nullptr;
      }
      WriteEntryId(source->device, source->kind, source->id, bytes);
      values[i].ulPropTag = tags[i];
      values[i].Value.bin.cb = static_cast<ULONG>(kEntryIdSize);
      values[i].Value.bin.lpb = bytes;
      continue;
    }
    // So are computed numbers (an attachment's number and size, PR_HASATTACH): made as a
    // property first, each cost the property's making and unmaking, in every attachment row.
    if (const std::optional<std::int64_t> number = ComputedNumberLocked(node, tags[i])) {
      if (!node.props.contains(tags[i])) {
        std::memset(&values[i], 0, sizeof values[i]);
        values[i].ulPropTag = tags[i];
        if (PROP_TYPE(tags[i]) == PT_BOOLEAN) {
          values[i].Value.b = *number != 0 ? 1 : 0;
        } else {
          values[i].Value.l = static_cast<LONG>(*number);
        }
        continue;
      }
    }
    // Read in place: the value is copied once, into the caller's buffer.
    std::optional<admin::Prop> computed;
    const admin::Prop* prop = ResolveValueLocked(model, node, tags[i], unicode, &computed);
    if (!prop) {
      ErrorValue(tags[i], MAPI_E_NOT_FOUND, &values[i]);
      *errors = true;
      continue;
    }
    if (!ValueFromProp(*prop, &values[i], values)) {
      FreeRoot(values);
      return nullptr;
    }
  }
  return values;
}

namespace {

// Opens an entry of the device, or with no device given, of the container's own device. The
// id is resolved and the type read under one hold of the model's lock; only a fault that may
// have acted on the store in between makes it look again.
HRESULT OpenEntryIn(Op op, std::optional<DeviceId> givenDevice, ObjectId container,
                    ULONG entryIdSize, const BYTE* entryId, const IID* iid, ULONG flags,
                    ULONG* objectType, IUnknown** object) {
  ObjectId target = admin::kNoObject;
  ULONG type = 0;
  HRESULT error = S_OK;
  Model& model = TheModel();
  {
    ModelReadLock lock(model.mutex);
    DeviceId device = 0;
    if (givenDevice) {
      device = *givenDevice;
    } else if (const Node* node = model.Find(container)) {
      device = node->device;
    }
    if (device == 0 || !model.FindDevice(device)) {
      error = MAPI_E_NOT_FOUND;  // the container or its device is gone
    } else if (entryIdSize == 0 || !entryId) {
      // An empty id names the container itself; the store's is its root folder.
      const Node* node = model.Find(container);
      const Device* owner = model.FindDevice(device);
      if (node && node->kind == ObjectKind::kStore && owner) {
        target = owner->root;
      } else if (node) {
        target = container;
      } else {
        error = container == admin::kNoObject ? MAPI_E_INVALID_ENTRYID : MAPI_E_NOT_FOUND;
      }
    } else {
      target = ResolveEntryIdLocked(model, device, entryId, entryIdSize, &error);
    }
    if (const Node* node = model.Find(target)) type = ObjectTypeOf(node->kind);
  }
  CallScope call(op, target);
  call.Flags(flags);
  call.Size(entryIdSize);
  call.Iid(iid);
  if (objectType) *objectType = 0;
  if (!object) return call.Return(MAPI_E_INVALID_PARAMETER);
  *object = nullptr;
  if (!AcceptsInterface(iid)) return call.Return(E_NOINTERFACE);
  const bool faulted = FaultsInjected();
  const CallVerdict verdict = CheckCall(op, target);
  if (!Proceeds(verdict)) return call.Return(verdict.result);
  if (target == admin::kNoObject) return call.Return(error);
  if (faulted) {
    // A fault's action may have changed the store since the id was resolved.
    ModelReadLock lock(model.mutex);
    const Node* node = model.Find(target);
    if (!node) return call.Return(MAPI_E_NOT_FOUND);
    type = ObjectTypeOf(node->kind);
  } else if (type == 0) {
    return call.Return(MAPI_E_NOT_FOUND);
  }
  type = ReportedType(target).value_or(type);
  if (objectType) *objectType = type;
  *object = StoreObject::Create(target, type);
  return call.Return(S_OK);
}

}  // namespace

HRESULT OpenEntryOnDevice(Op op, DeviceId device, ObjectId container, ULONG entryIdSize,
                          const BYTE* entryId, const IID* iid, ULONG flags, ULONG* objectType,
                          IUnknown** object) {
  return OpenEntryIn(op, device, container, entryIdSize, entryId, iid, flags, objectType, object);
}

StoreObject::StoreObject(ObjectId node) : node_(node) {
  CountObjectCreated();
}
StoreObject::~StoreObject() {
  CountObjectDestroyed();
}

IUnknown* StoreObject::Create(ObjectId node, ULONG objectType) {
  auto* object = new StoreObject(node);
  switch (objectType) {
    case MAPI_STORE:
      return static_cast<IMsgStore*>(object);
    case MAPI_MESSAGE:
      return static_cast<IMessage*>(object);
    case MAPI_ATTACH:
      return static_cast<IAttach*>(object);
    default:
      return static_cast<IMAPIFolder*>(object);
  }
}

StoreObject* StoreObject::FromFolder(IMAPIFolder* folder) {
  return folder ? dynamic_cast<StoreObject*>(folder) : nullptr;
}

IUnknown* StoreObject::Identity() {
  return static_cast<IMAPIFolder*>(this);
}

HRESULT StoreObject::QueryInterface(const IID& iid, void** object) {
  if (!object) return E_POINTER;
  *object = nullptr;
  if (!IsEqualIID(iid, IID_IUnknown)) return E_NOINTERFACE;
  AddRef();
  *object = Identity();
  return S_OK;
}

ULONG StoreObject::AddRef() {
  return references_.fetch_add(1) + 1;
}

ULONG StoreObject::Release() {
  const ULONG left = references_.fetch_sub(1) - 1;
  if (left == 0) {
    if (CallLogOn()) CallScope call(Op::kRelease, node_);
    delete this;
  }
  return left;
}

HRESULT StoreObject::GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count,
                              SPropValue** values) {
  CallScope call(Op::kGetProps, node_);
  call.Tags(tags);
  call.Flags(flags);
  if (count) *count = 0;
  if (values) *values = nullptr;
  if (!count || !values || (tags && tags->cValues == 0)) {
    return call.Return(MAPI_E_INVALID_PARAMETER);
  }
  if ((flags & ~MAPI_UNICODE) != 0) return call.Return(MAPI_E_UNKNOWN_FLAGS);
  const CallVerdict verdict = CheckCall(Op::kGetProps, node_);
  if (!Proceeds(verdict)) return call.Return(verdict.result);
  HRESULT result = S_OK;
  {
    Model& model = TheModel();
    ModelReadLock lock(model.mutex);
    const Node* node = model.Find(node_);
    if (!node) {
      result = MAPI_E_NOT_FOUND;
    } else {
      std::vector<ULONG> readable;
      if (!tags) readable = AllPropertyTagsLocked(model, *node);
      const ULONG* wanted = tags ? tags->aulPropTag : readable.data();
      const std::size_t wantedCount = tags ? tags->cValues : readable.size();
      bool errors = false;
      *values = BuildValuesLocked(model, *node, wanted, wantedCount, (flags & MAPI_UNICODE) != 0,
                                  &errors);
      if (!*values) {
        result = MAPI_E_NOT_ENOUGH_MEMORY;
      } else {
        *count = static_cast<ULONG>(wantedCount);
        result = errors ? MAPI_W_ERRORS_RETURNED : S_OK;
      }
    }
  }
  call.Done(*count);
  return call.Return(result);
}

HRESULT StoreObject::SetProps(ULONG count, const SPropValue* values, SPropProblemArray** problems) {
  CallScope call(Op::kSetProps, node_);
  call.Size(count);
  if (problems) *problems = nullptr;
  if (count != 0 && !values) return call.Return(MAPI_E_INVALID_PARAMETER);
  for (ULONG i = 0; i < count; ++i) call.Tag(values[i].ulPropTag);
  // Every value is checked before anything is written, so bad input changes nothing.
  std::vector<admin::Prop> props(count);
  for (ULONG i = 0; i < count; ++i) {
    if (FAILED(PropFromValue(values[i], &props[i]))) return call.Return(MAPI_E_INVALID_PARAMETER);
  }
  const CallVerdict verdict = CheckCall(Op::kSetProps, node_);
  if (!Proceeds(verdict)) return call.Return(verdict.result);
  // Each value in a map node of its own, made here rather than under the lock; what the
  // values replace comes back in them and is freed after the lock.
  std::vector<PropertyBag::node_type> staged(count);
  for (ULONG i = 0; i < count; ++i) {
    PropertyBag one;
    const ULONG tag = props[i].tag;
    staged[i] = one.extract(one.emplace(tag, std::move(props[i])).first);
  }
  std::vector<SPropProblem> refused;
  {
    Model& model = TheModel();
    ModelWriteLock lock(model.mutex);
    Node* node = model.Find(node_);
    if (!node) return call.Return(MAPI_E_NOT_FOUND);
    for (ULONG i = 0; i < count; ++i) {
      const ULONG tag = staged[i].key();
      if (IsComputedTag(node->kind, tag)) {
        refused.push_back(SPropProblem{i, tag, MAPI_E_COMPUTED});
      } else {
        model.SetProp(*node, staged[i]);
      }
    }
  }
  call.Done(count - static_cast<ULONG>(refused.size()));
  if (problems && !refused.empty()) {
    auto* array = static_cast<SPropProblemArray*>(AllocateRoot(
        offsetof(SPropProblemArray, aProblem) + refused.size() * sizeof(SPropProblem)));
    if (array) {
      array->cProblem = static_cast<ULONG>(refused.size());
      std::memcpy(array->aProblem, refused.data(), refused.size() * sizeof(SPropProblem));
      *problems = array;
    }
  }
  return call.Return(S_OK);
}

HRESULT StoreObject::OpenProperty(ULONG tag, const IID* iid, ULONG interfaceOptions, ULONG flags,
                                  IStream** stream) {
  CallScope call(Op::kOpenProperty, node_);
  call.Tag(tag);
  call.Flags(flags);
  call.Options(interfaceOptions);
  call.Iid(iid);
  if (!stream) return call.Return(MAPI_E_INVALID_PARAMETER);
  *stream = nullptr;
  if (iid && !IsEqualIID(*iid, IID_IStream) && !IsEqualIID(*iid, IID_IUnknown)) {
    return call.Return(E_NOINTERFACE);
  }
  if (!IsStreamableType(PROP_TYPE(tag))) return call.Return(MAPI_E_NO_SUPPORT);
  const CallVerdict verdict = CheckCall(Op::kOpenProperty, node_);
  if (!Proceeds(verdict)) return call.Return(verdict.result);
  std::vector<BYTE> content;
  {
    Model& model = TheModel();
    ModelReadLock lock(model.mutex);
    const Node* node = model.Find(node_);
    if (!node) return call.Return(MAPI_E_NOT_FOUND);
    if ((flags & MAPI_MODIFY) != 0 && IsComputedTag(node->kind, tag)) {
      return call.Return(MAPI_E_NO_ACCESS);
    }
    std::optional<admin::Prop> computed;
    const admin::Prop* prop = FindPropLocked(model, *node, tag, &computed);
    // The device creates a missing property for a writer as well as with MAPI_CREATE; the
    // property itself appears with the first write.
    if (!prop && (flags & (MAPI_CREATE | MAPI_MODIFY)) == 0) return call.Return(MAPI_E_NOT_FOUND);
    if (prop) content = StreamBytes(*prop);
  }
  // Writes need both: write access to the stream and MAPI_MODIFY on the property.
  const bool writable =
      (interfaceOptions & (STGM_WRITE | STGM_READWRITE)) != 0 && (flags & MAPI_MODIFY) != 0;
  *stream = CreatePropertyStream(node_, tag, std::move(content), writable);
  return call.Return(S_OK);
}

HRESULT StoreObject::GetIDsFromNames(ULONG count, const MAPINAMEID* names, ULONG flags,
                                     SPropTagArray** tags) {
  CallScope call(Op::kGetIDsFromNames, node_);
  call.Flags(flags);
  call.Size(count);
  if (!tags) return call.Return(MAPI_E_INVALID_PARAMETER);
  *tags = nullptr;
  if (count == 0 || !names) return call.Return(MAPI_E_INVALID_PARAMETER);
  if ((flags & ~MAPI_CREATE) != 0) return call.Return(MAPI_E_UNKNOWN_FLAGS);
  const CallVerdict verdict = CheckCall(Op::kGetIDsFromNames, node_);
  if (!Proceeds(verdict)) return call.Return(verdict.result);
  auto* array = static_cast<SPropTagArray*>(AllocateRoot(CbSPropTagArray(count)));
  if (!array) return call.Return(MAPI_E_NOT_ENOUGH_MEMORY);
  array->cValues = count;
  bool errors = false;
  {
    Model& model = TheModel();
    ModelWriteLock lock(model.mutex);
    const Node* node = model.Find(node_);
    Device* device = node ? model.FindDevice(node->device) : nullptr;
    if (!device) {
      FreeRoot(array);
      return call.Return(MAPI_E_NOT_FOUND);
    }
    for (ULONG i = 0; i < count; ++i) {
      const MAPINAMEID& name = names[i];
      array->aulPropTag[i] = PROP_TAG(PT_ERROR, 0);
      const bool valid = name.lpguid && (name.ulKind == MNID_ID ||
                                         (name.ulKind == MNID_STRING && name.Kind.lpwstrName));
      if (!valid) {
        errors = true;
        continue;
      }
      std::u16string_view text = name.ulKind == MNID_STRING ? name.Kind.lpwstrName : u"";
      const NameKey key = MakeNameKey(*name.lpguid, name.ulKind, name.Kind.lID, text);
      const ULONG id = model.NamedPropId(*device, key, (flags & MAPI_CREATE) != 0);
      if (id != 0) {
        array->aulPropTag[i] = PROP_TAG(PT_UNSPECIFIED, id);
      } else {
        errors = true;
      }
      call.Tag(array->aulPropTag[i]);
    }
  }
  *tags = array;
  return call.Return(errors ? MAPI_W_ERRORS_RETURNED : S_OK);
}

HRESULT StoreObject::OpenEntry(ULONG entryIdSize, const BYTE* entryId, const IID* iid, ULONG flags,
                               ULONG* objectType, IUnknown** object) {
  return OpenEntryIn(Op::kOpenEntry, std::nullopt, node_, entryIdSize, entryId, iid, flags,
                     objectType, object);
}

}  // namespace mapi::detail
