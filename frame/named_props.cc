#include "frame/named_props.h"

#include "frame/allocation.h"
#include "store/store_buffer.h"

namespace tarnmail {

// The two spellings of the prefix are distinct names in the store.
const WCHAR* const kNamedPropNames[kNamedPropCount] = {
    u"WavePost:FolderSyncFlags", u"WavePost:PermanentID",     u"WavePost:ParentID",
    u"Hostmirror:FolderName",    u"Wavepost:PermanentDelete", u"Wavepost:DeleteAfterSend",
};
const ULONG kNamedPropTypes[kNamedPropCount] = {PT_LONG,    PT_UNICODE, PT_UNICODE,
                                                PT_UNICODE, PT_BOOLEAN, PT_BOOLEAN};

HRESULT RegisterNamedProps(ULONG* tags) {
  if (!IsStoreReady() || g_Transport.Store == nullptr) return E_FAIL;
  if (tags == nullptr) return E_POINTER;

  MAPINAMEID* names = NewArray<MAPINAMEID>(kNamedPropCount);
  if (names == nullptr) return E_OUTOFMEMORY;
  for (int i = 0; i < kNamedPropCount; ++i) {
    names[i].lpguid = &PS_MAPI;
    names[i].ulKind = MNID_STRING;
    names[i].Kind.lpwstrName = kNamedPropNames[i];
  }

  StoreBuffer<SPropTagArray> returned;
  const HRESULT hr =
      g_Transport.Store->GetIDsFromNames(kNamedPropCount, names, MAPI_CREATE, returned.Receive());
  DeleteArray(names);

  if (SUCCEEDED(hr) && returned) {
    // Only the entries the array holds are read; a name the store could not map (id 0)
    // stays unregistered rather than becoming a bogus tag.
    const ULONG available = returned->cValues < static_cast<ULONG>(kNamedPropCount)
                                ? returned->cValues
                                : kNamedPropCount;
    const ULONG* ids = returned->aulPropTag;
    for (ULONG i = 0; i < available; ++i) {
      tags[i] = PROP_ID(ids[i]) == 0 ? 0 : (ids[i] | kNamedPropTypes[i]);
    }
  }
  return hr;
}

}  // namespace tarnmail
