// Opening an entry id as the object the caller expects (a folder or a message), from the
// store, a folder or the session: the open, the type check and the cast in one place, so that
// no path keeps or casts an object of another type.
#pragma once

#include "platform/mapi/mapi.h"
#include "store/store_ref.h"

namespace tarnmail {

// The object type OpenEntry reports for each interface the library opens entries as.
template <typename Interface>
struct EntryTypeOf;
template <>
struct EntryTypeOf<IMAPIFolder> {
  static constexpr ULONG value = MAPI_FOLDER;
};
template <>
struct EntryTypeOf<IMessage> {
  static constexpr ULONG value = MAPI_MESSAGE;
};

// What an entry of another type means to the caller.
enum class OtherType {
  kFails,      // E_FAIL
  kIsNothing,  // the open's own success with no object, as if nothing had come back
};

// Opens the entry (no interface id) and fills object only when the store reports the expected
// type. A failed open passes its result on; a success without an object passes its success on;
// an object of another type is answered as otherType says. Whatever came back and is not handed
// to the caller is released here.
template <typename Interface, typename Container>
HRESULT OpenEntryAs(Container* container, ULONG entryIdSize, const BYTE* entryId, ULONG flags,
                    OtherType otherType, StoreRef<Interface>* object) noexcept {
  if (object == nullptr) return E_POINTER;
  object->Reset();
  if (container == nullptr) return E_FAIL;
  ULONG type = 0;
  StoreRef<IUnknown> opened;
  const HRESULT hr =
      container->OpenEntry(entryIdSize, entryId, nullptr, flags, &type, opened.Receive());
  if (FAILED(hr) || !opened) return hr;
  if (type != EntryTypeOf<Interface>::value) {
    return otherType == OtherType::kFails ? E_FAIL : hr;
  }
  // The store hands out the object as the interface of its reported type.
  object->Reset(static_cast<Interface*>(opened.Detach()));
  return hr;
}

}  // namespace tarnmail
