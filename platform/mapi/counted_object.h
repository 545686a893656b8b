// The reference counting every single-interface object of the store shares (sessions, tables,
// streams): one reference at creation, counted among the live objects until the last Release.
#pragma once

#include <atomic>

#include "platform/mapi/objects.h"

namespace mapi::detail {

// Interface: the one interface the object serves; QueryInterface also hands it out for
// IID_IUnknown and for extraIid, when given.
template <typename Interface>
class CountedObject : public Interface {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && (extraIid_ == nullptr || !IsEqualIID(iid, *extraIid_))) {
      return E_NOINTERFACE;
    }
    AddRef();
    *object = static_cast<Interface*>(this);
    return S_OK;
  }
  ULONG AddRef() override { return references_.fetch_add(1) + 1; }
  ULONG Release() override {
    const ULONG left = references_.fetch_sub(1) - 1;
    if (left == 0) delete this;
    return left;
  }

 protected:
  explicit CountedObject(const IID* extraIid = nullptr) : extraIid_(extraIid) {
    CountObjectCreated();
  }
  virtual ~CountedObject() { CountObjectDestroyed(); }

 private:
  const IID* const extraIid_;
  std::atomic<ULONG> references_{1};
};

}  // namespace mapi::detail
