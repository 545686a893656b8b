#include "store/prop_access.h"

#include <cstdint>

#include "frame/transport_state.h"
#include "platform/ce/kernel.h"
#include "platform/mapi/tags.h"
#include "store/store_buffer.h"
#include "store/store_write_lock.h"

namespace tarnmail {
namespace {

constexpr DWORD kRetryInterval = 100;

// Each value must carry one of the requested tags exactly; a PT_ERROR value never does.
bool AllTagsRequested(const SPropTagArray* tags, const SPropValue* values, ULONG count) {
  const ULONG* requested = tags->aulPropTag;
  for (ULONG v = 0; v < count; ++v) {
    bool found = false;
    for (ULONG t = 0; t < tags->cValues && !found; ++t) found = values[v].ulPropTag == requested[t];
    if (!found) return false;
  }
  return true;
}

// Reads one tag and says how many values came back, so that a success with no value is
// never read from.
HRESULT ReadOne(IMAPIProp* object, ULONG tag, ULONG boundMs, SPropValue** values, ULONG* count) {
  SizedPropTagArray<1> list = {1, {tag}};
  return ReadProps(object, list.get(), count, values, boundMs);
}

}  // namespace

HRESULT ReadProps(IMAPIProp* object, const SPropTagArray* tags, ULONG* count, SPropValue** values,
                  ULONG boundMs) {
  if (count != nullptr) *count = 0;
  if (values == nullptr) return E_POINTER;
  *values = nullptr;
  if (object == nullptr || tags == nullptr) return E_POINTER;

  // Wide enough that no bound can make it wrap.
  std::uint64_t elapsed = 0;
  for (;;) {
    // The attempt's array is handed out when the read ends, and freed before the next
    // attempt otherwise.
    StoreBuffer<> attempt;
    ULONG returned = 0;
    HRESULT hr = object->GetProps(tags, MAPI_UNICODE, &returned, attempt.Receive());
    if (SUCCEEDED(hr)) {
      if (!attempt) {
        hr = E_FAIL;
      } else if (returned == 0) {
        *values = attempt.Detach();
        return hr;
      } else if (AllTagsRequested(tags, attempt.get(), returned)) {
        if (count != nullptr) *count = returned;
        *values = attempt.Detach();
        return S_OK;
      } else {
        hr = E_FAIL;
      }
    }
    if (elapsed > boundMs || IsProcessDetaching()) {
      // The values out keeps the last attempt's array; the caller frees it.
      if (count != nullptr) *count = returned;
      *values = attempt.Detach();
      return hr;
    }
    Sleep(kRetryInterval);
    elapsed += kRetryInterval;
  }
}

HRESULT ReadProp(IMAPIProp* object, ULONG tag, SPropValue** values, ULONG boundMs) {
  SizedPropTagArray<1> list = {1, {tag}};
  ULONG count = 0;
  const HRESULT hr = ReadProps(object, list.get(), &count, values, boundMs);
  // Every caller takes the first value of a success: a store that answers without one must
  // not have that read past its array.
  if (SUCCEEDED(hr) && count == 0) {
    StoreBuffer<> empty(*values);  // freed here: nobody reads an array without a value
    *values = nullptr;
    return E_FAIL;
  }
  return hr;
}

HRESULT ReadMessageStatus(IMAPIProp* message, ULONG* status) {
  if (status == nullptr) return E_POINTER;
  StoreBuffer<> value;
  ULONG count = 0;
  const HRESULT hr = ReadOne(message, PR_MSG_STATUS, kStatusReadBound, value.Receive(), &count);
  *status = SUCCEEDED(hr) && count > 0 ? value->Value.ul : 0;
  return hr;
}

BOOL HasAttachment(IMAPIProp* message) {
  StoreBuffer<> value;
  ULONG count = 0;
  const HRESULT hr = ReadOne(message, PR_HASATTACH, kNoRetryBound, value.Receive(), &count);
  return SUCCEEDED(hr) && count > 0 && value->Value.b != 0 ? TRUE : FALSE;
}

HRESULT WriteProps(IMAPIProp* object, ULONG count, const SPropValue* values) {
  if (object == nullptr || (values == nullptr && count != 0)) return E_POINTER;
  StoreWriteLock guard;
  return object->SetProps(count, values, nullptr);
}

}  // namespace tarnmail
