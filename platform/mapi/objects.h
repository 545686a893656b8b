// The store's objects as the library holds them: one class serves the store, folders,
// messages and attachments, so that an object opened as another type (a fault) still answers
// every call safely. Each object names a node of the model and looks it up on every call.
#pragma once

#include <atomic>
#include <vector>

#include "platform/mapi/store_model.h"
#include "platform/mapi/store_values.h"

namespace mapi::detail {

// Live interface objects of every kind (objects, tables, streams, sessions).
void CountObjectCreated();
void CountObjectDestroyed();
long LiveObjectCount();

class StoreObject final : public IMsgStore, public IMAPIFolder, public IMessage, public IAttach {
 public:
  // A new object (one reference) over the node, as the interface of objectType.
  static IUnknown* Create(ObjectId node, ULONG objectType);
  // Null for objects that are not the store's.
  static StoreObject* FromFolder(IMAPIFolder* folder);

  ObjectId node() const { return node_; }

  HRESULT QueryInterface(const IID& iid, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;

  HRESULT GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count,
                   SPropValue** values) override;
  HRESULT SetProps(ULONG count, const SPropValue* values, SPropProblemArray** problems) override;
  HRESULT OpenProperty(ULONG tag, const IID* iid, ULONG interfaceOptions, ULONG flags,
                       IStream** stream) override;
  HRESULT GetIDsFromNames(ULONG count, const MAPINAMEID* names, ULONG flags,
                          SPropTagArray** tags) override;

  HRESULT GetContentsTable(ULONG flags, IMAPITable** table) override;
  HRESULT GetHierarchyTable(ULONG flags, IMAPITable** table) override;
  HRESULT OpenEntry(ULONG entryIdSize, const BYTE* entryId, const IID* iid, ULONG flags,
                    ULONG* objectType, IUnknown** object) override;
  HRESULT CreateMessage(const IID* iid, ULONG flags, IMessage** message) override;
  HRESULT CopyMessages(const ENTRYLIST* messages, const IID* iid, IMAPIFolder* destination,
                       ULONG uiParam, void* progress, ULONG flags) override;
  HRESULT DeleteMessages(const ENTRYLIST* messages, ULONG uiParam, void* progress,
                         ULONG flags) override;

  HRESULT GetAttachmentTable(ULONG flags, IMAPITable** table) override;
  HRESULT OpenAttach(ULONG attachmentNumber, const IID* iid, ULONG flags,
                     IAttach** attachment) override;
  HRESULT CreateAttach(const IID* iid, ULONG flags, ULONG* attachmentNumber,
                       IAttach** attachment) override;
  HRESULT ModifyRecipients(ULONG flags, const ADRLIST* recipients) override;
  HRESULT SubmitMessage(ULONG flags) override;

 private:
  explicit StoreObject(ObjectId node);
  ~StoreObject();
  IUnknown* Identity();
  HRESULT MessagesCall(admin::Op op, const ENTRYLIST* messages, IMAPIFolder* destination,
                       ULONG flags);

  const ObjectId node_;
  std::atomic<ULONG> references_{1};
};

// Opens an entry of the device: empty ids open container (or, with none, fail).
HRESULT OpenEntryOnDevice(admin::Op op, DeviceId device, ObjectId container, ULONG entryIdSize,
                          const BYTE* entryId, const IID* iid, ULONG flags, ULONG* objectType,
                          IUnknown** object);

// The values of the tags in one MAPI buffer, PT_ERROR where unreadable (errors set then).
// An untyped tag (PT_UNSPECIFIED) answers in the property's own type, a string as PT_UNICODE
// when unicode (the call's MAPI_UNICODE) and as PT_STRING8 otherwise; an explicit string type
// answers in that type, converted from the other string form when the property is stored so.
// Null when a block cannot be allocated. Model lock held.
SPropValue* BuildValuesLocked(const Model& model, const Node& node, const ULONG* tags,
                              std::size_t count, bool unicode, bool* errors);
// The tags a read of every property asks for: strings untyped, so that the call's flag
// decides their type. Model lock held.
std::vector<ULONG> AllPropertyTagsLocked(const Model& model, const Node& node);

}  // namespace mapi::detail
