// Hand-made store objects for the few cases the simulated store never produces (values out of
// order, short name-to-id arrays, streams that stop taking bytes, calls that block). Each call
// goes to a hook; without one it answers MAPI_E_NO_SUPPORT. They live on the test's stack:
// AddRef and Release count nothing.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "platform/mapi/mapi.h"

namespace tarnmail::testing {

// A store-allocated value array (MAPIAllocateBuffer), as GetProps hands one out.
SPropValue* StoreValues(const std::vector<SPropValue>& values);
SPropValue LongValue(ULONG tag, LONG value);

class FakeStore final : public IMsgStore {
 public:
  std::function<HRESULT(const SPropTagArray*, ULONG*, SPropValue**)> getProps;
  std::function<HRESULT(ULONG, const MAPINAMEID*, ULONG, SPropTagArray**)> getIDsFromNames;
  std::atomic<int> getPropsCalls{0};

  HRESULT QueryInterface(const IID&, void** object) override;
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count,
                   SPropValue** values) override;
  HRESULT SetProps(ULONG, const SPropValue*, SPropProblemArray**) override;
  HRESULT OpenProperty(ULONG, const IID*, ULONG, ULONG, IStream** stream) override;
  HRESULT GetIDsFromNames(ULONG count, const MAPINAMEID* names, ULONG flags,
                          SPropTagArray** tags) override;
  HRESULT OpenEntry(ULONG, const BYTE*, const IID*, ULONG, ULONG* type, IUnknown** object) override;
};

// An attachment whose reads go to a hook and whose writes are kept in order.
class FakeAttach final : public IAttach {
 public:
  std::function<HRESULT(const SPropTagArray*, ULONG*, SPropValue**)> getProps;
  std::vector<SPropValue> written;

  HRESULT QueryInterface(const IID&, void** object) override;
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT GetProps(const SPropTagArray* tags, ULONG flags, ULONG* count,
                   SPropValue** values) override;
  HRESULT SetProps(ULONG count, const SPropValue* values, SPropProblemArray**) override;
  HRESULT OpenProperty(ULONG, const IID*, ULONG, ULONG, IStream** stream) override;
  HRESULT GetIDsFromNames(ULONG, const MAPINAMEID*, ULONG, SPropTagArray** tags) override;
};

class FakeStream final : public IStream {
 public:
  std::function<HRESULT(const void*, ULONG, ULONG*)> write;
  int commits = 0;

  HRESULT QueryInterface(const IID&, void** object) override;
  ULONG AddRef() override { return 2; }
  ULONG Release() override { return 1; }
  HRESULT Read(void*, ULONG, ULONG* read) override;
  HRESULT Write(const void* buffer, ULONG count, ULONG* written) override;
  HRESULT Commit(DWORD) override;
  HRESULT Stat(STATSTG*, DWORD) override { return MAPI_E_NO_SUPPORT; }
};

}  // namespace tarnmail::testing
