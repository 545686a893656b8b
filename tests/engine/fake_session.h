// A hand-made session for the engine's own tests: it counts its references, answers Advise as
// told (on the advise thread, optionally blocking there) and holds the sink's reference until
// Unadvise, as the store's session does. Advise also makes a window on the advise thread, so a
// test can post messages that the engine's loop dispatches.
#pragma once

#include <functional>
#include <vector>

#include "platform/ce/kernel.h"
#include "platform/ce/messages.h"
#include "platform/mapi/mapi.h"

namespace tarnmail::testing {

class FakeSession final : public IMAPISession {
 public:
  FakeSession();
  ~FakeSession();
  FakeSession(const FakeSession&) = delete;
  FakeSession& operator=(const FakeSession&) = delete;

  // Runs on the advise thread inside Advise; answers its result.
  std::function<HRESULT()> onAdvise = [] { return S_OK; };
  // Runs on the advise thread for every message posted to window().
  std::function<void(UINT message)> onMessage = [](UINT) {};

  HWND window() const { return window_; }
  LONG references() const { return InterlockedRead(&references_); }
  IMAPIAdviseSink* sink() const { return sink_; }
  DWORD adviseThread() const { return adviseThread_; }
  const std::vector<ULONG>& unadvised() const { return unadvised_; }
  // Set when the last reference other than the test's own is released.
  HANDLE released() const { return released_; }

  HRESULT QueryInterface(const IID&, void** object) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT OpenMsgStore(ULONG, ULONG, const BYTE*, const IID*, ULONG, IMsgStore**) override;
  HRESULT OpenEntry(ULONG, const BYTE*, const IID*, ULONG, ULONG*, IUnknown**) override;
  HRESULT CompareEntryIDs(ULONG, const BYTE*, ULONG, const BYTE*, ULONG, ULONG*) override;
  HRESULT Advise(ULONG, const BYTE*, ULONG mask, IMAPIAdviseSink* sink, ULONG* connection) override;
  HRESULT Unadvise(ULONG connection) override;
  HRESULT Logoff(ULONG, ULONG, ULONG) override { return S_OK; }

  ULONG adviseMask = 0;

 private:
  static LRESULT WindowProcedure(HWND window, UINT message, WPARAM, LPARAM);

  volatile LONG references_ = 1;  // the test's own
  IMAPIAdviseSink* sink_ = nullptr;
  HWND window_ = nullptr;
  DWORD adviseThread_ = 0;
  std::vector<ULONG> unadvised_;
  HANDLE released_;
};

}  // namespace tarnmail::testing
