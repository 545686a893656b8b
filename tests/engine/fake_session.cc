/*
 * Lets a test steer the engine's dealings with a session: opening and comparing entries is
 * refused, while Advise and Unadvise hand one sink and one window back and forth. Advise notes its
 * thread, asks the test's callback for the result and takes the sink only on success. Unadvise
 * undoes both, and posted messages come back to the test through WindowProcedure.
 */
#include "tests/engine/fake_session.h"

namespace tarnmail::testing {
namespace {

constexpr WCHAR kWindowClass[] = u"FakeSessionNotify";
constexpr ULONG kConnection = 7;

}  // namespace

FakeSession::FakeSession() : released_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  RegisterClassW(kWindowClass, &FakeSession::WindowProcedure);
}

FakeSession::~FakeSession() {
  CloseHandle(released_);
}

HRESULT FakeSession::QueryInterface(const IID&, void** object) {
  *object = nullptr;
  return E_NOINTERFACE;
}

ULONG FakeSession::AddRef() {
  return static_cast<ULONG>(InterlockedIncrement(&references_));
}

ULONG FakeSession::Release() {
  const LONG count = InterlockedDecrement(&references_);
  // A count of 1 leaves just the initial reference. The event is manual-reset, so it stays
  // signalled for a wait that begins later.
  if (count == 1) SetEvent(released_);
  return static_cast<ULONG>(count);
}

HRESULT FakeSession::OpenMsgStore(ULONG, ULONG, const BYTE*, const IID*, ULONG, IMsgStore**) {
  return MAPI_E_NO_SUPPORT;
}

HRESULT FakeSession::OpenEntry(ULONG, const BYTE*, const IID*, ULONG, ULONG*, IUnknown**) {
  return MAPI_E_NO_SUPPORT;
}

HRESULT FakeSession::CompareEntryIDs(ULONG, const BYTE*, ULONG, const BYTE*, ULONG, ULONG*) {
  return MAPI_E_NO_SUPPORT;
}

HRESULT FakeSession::Advise(ULONG, const BYTE*, ULONG mask, IMAPIAdviseSink* sink,
                            ULONG* connection) {
  adviseMask = mask;
  adviseThread_ = GetCurrentThreadId();
  const HRESULT hr = onAdvise();
  if (FAILED(hr)) return hr;
  // Passing this ties the window to the session, which WindowProcedure reads back. A failed answer
  // returned above, leaving no window and no sink reference.
  window_ = CreateWindowW(kWindowClass, nullptr, this);
  sink_ = sink;
  sink_->AddRef();
  *connection = kConnection;
  return hr;
}

HRESULT FakeSession::Unadvise(ULONG connection) {
  unadvised_.push_back(connection);
  if (window_ != nullptr) DestroyWindow(window_);
  window_ = nullptr;
  if (connection == kConnection && sink_ != nullptr) {
    IMAPIAdviseSink* sink = sink_;
    // Cleared before the release, so a repeated Unadvise cannot release the sink twice.
    sink_ = nullptr;
    sink->Release();
  }
  return S_OK;
}

LRESULT FakeSession::WindowProcedure(HWND window, UINT message, WPARAM, LPARAM) {
  auto* session = static_cast<FakeSession*>(GetWindowUserData(window));
  if (session != nullptr) session->onMessage(message);
  return 0;
}

}  // namespace tarnmail::testing
