/*
 * Answers the store's calls for tests that script them through hooks. A call clears its out
 * parameters before anything else, so a hook starts from zero counts and null pointers and a
 * refused call leaves nothing stale behind. Attachment writes and stream commits need no hook:
 * they succeed and are recorded in the object for the test to read afterwards.
 */
#include "tests/support/fake_store.h"

#include <cstring>

namespace tarnmail::testing {

SPropValue* StoreValues(const std::vector<SPropValue>& values) {
  void* block = nullptr;
  const ULONG size = static_cast<ULONG>(values.size() * sizeof(SPropValue));
  // An empty list still asks for one byte, so it yields a real block to free, and null can only
  // mean that the allocation failed.
  if (MAPIAllocateBuffer(size == 0 ? 1 : size, &block) < 0) return nullptr;
  // The copy is shallow: strings or binaries that the values point to stay the test's and must
  // outlive the block.
  if (size != 0) std::memcpy(block, values.data(), size);
  return static_cast<SPropValue*>(block);
}

SPropValue LongValue(ULONG tag, LONG value) {
  SPropValue v{};
  v.ulPropTag = tag;
  v.Value.l = value;
  return v;
}

HRESULT FakeStore::QueryInterface(const IID&, void** object) {
  if (object != nullptr) *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT FakeStore::GetProps(const SPropTagArray* tags, ULONG, ULONG* count, SPropValue** values) {
  // Counted before the hook runs, so another thread can see that a call has arrived while its hook
  // still blocks.
  ++getPropsCalls;
  *count = 0;
  *values = nullptr;
  return getProps ? getProps(tags, count, values) : MAPI_E_NO_SUPPORT;
}

HRESULT FakeStore::SetProps(ULONG, const SPropValue*, SPropProblemArray**) {
  return MAPI_E_NO_SUPPORT;
}

HRESULT FakeStore::OpenProperty(ULONG, const IID*, ULONG, ULONG, IStream** stream) {
  *stream = nullptr;
  return MAPI_E_NO_SUPPORT;
}

HRESULT FakeStore::GetIDsFromNames(ULONG count, const MAPINAMEID* names, ULONG flags,
                                   SPropTagArray** tags) {
  *tags = nullptr;
  return getIDsFromNames ? getIDsFromNames(count, names, flags, tags) : MAPI_E_NO_SUPPORT;
}

HRESULT FakeStore::OpenEntry(ULONG, const BYTE*, const IID*, ULONG, ULONG* type,
                             IUnknown** object) {
  *type = 0;
  *object = nullptr;
  return MAPI_E_NO_SUPPORT;
}

HRESULT FakeAttach::QueryInterface(const IID&, void** object) {
  if (object != nullptr) *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT FakeAttach::GetProps(const SPropTagArray* tags, ULONG, ULONG* count, SPropValue** values) {
  *count = 0;
  *values = nullptr;
  return getProps ? getProps(tags, count, values) : MAPI_E_NO_SUPPORT;
}

HRESULT FakeAttach::SetProps(ULONG count, const SPropValue* values, SPropProblemArray**) {
  // Calls add up: one with two values and then one with a single value leave three entries.
  // Pointers inside them still refer to the caller's memory, so they may dangle once the caller
  // frees it.
  written.insert(written.end(), values, values + count);
  return S_OK;
}

HRESULT FakeAttach::OpenProperty(ULONG, const IID*, ULONG, ULONG, IStream** stream) {
  *stream = nullptr;
  return MAPI_E_NO_SUPPORT;
}

HRESULT FakeAttach::GetIDsFromNames(ULONG, const MAPINAMEID*, ULONG, SPropTagArray** tags) {
  *tags = nullptr;
  return MAPI_E_NO_SUPPORT;
}

HRESULT FakeStream::QueryInterface(const IID&, void** object) {
  if (object != nullptr) *object = nullptr;
  return E_NOINTERFACE;
}

HRESULT FakeStream::Read(void*, ULONG, ULONG* read) {
  *read = 0;
  return MAPI_E_NO_SUPPORT;
}

HRESULT FakeStream::Write(const void* buffer, ULONG count, ULONG* written) {
  *written = 0;
  // The hook reports through `written` how much it took. Success with 10 of 100 bytes plays a
  // short write, and a hook that leaves it alone reports 0.
  return write ? write(buffer, count, written) : MAPI_E_NO_SUPPORT;
}

HRESULT FakeStream::Commit(DWORD) {
  ++commits;
  return S_OK;
}

}  // namespace tarnmail::testing
