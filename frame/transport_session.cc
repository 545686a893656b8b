#include "frame/transport_session.h"

#include "frame/engine_release.h"
#include "frame/named_props.h"
#include "frame/transport_state.h"
#include "store/lock_guard.h"
#include "store/special_folder.h"

namespace tarnmail {
namespace {

// Logs on, opens the default store and registers the named properties. Runs inside the
// export's hold of TransportLock and takes it once more.
HRESULT OpenTransport() {
  LockGuard guard(&g_Transport.TransportLock);
  if (IsStoreReady()) return S_OK;

  HRESULT hr = MAPIInitialize(nullptr);
  if (FAILED(hr)) {
    ShutdownTransport();
    return hr;
  }
  hr = MAPILogonEx(0, nullptr, nullptr, 0, &g_Transport.Session);
  // A logon or store open that succeeds without its object cannot give a usable session: it
  // is reported as a failure, not as an open transport.
  if (SUCCEEDED(hr) && g_Transport.Session == nullptr) hr = E_FAIL;
  if (FAILED(hr)) {
    ShutdownTransport();
    return hr;
  }
  hr = g_Transport.Session->OpenMsgStore(0, 0, nullptr, nullptr, 0, &g_Transport.Store);
  if (SUCCEEDED(hr) && g_Transport.Store == nullptr) hr = E_FAIL;
  if (FAILED(hr)) {
    ShutdownTransport();
    return hr;
  }
  InterlockedExchange(&g_Transport.StoreReady, 1);

  // Registration failures do not fail the initialisation; unobtained tags stay 0.
  ULONG tags[kNamedPropCount] = {};
  for (int i = 0; i < kNamedPropCount; ++i) SetNamedPropTag(i, 0);
  RegisterNamedProps(tags);
  for (int i = 0; i < kNamedPropCount; ++i) SetNamedPropTag(i, tags[i]);
  return hr;
}

}  // namespace

void ShutdownTransport() {
  LockGuard guard(&g_Transport.TransportLock);
  InterlockedExchange(&g_Transport.StoreReady, 0);
  InterlockedExchange(&g_Transport.EngineStarted, 0);

  // The engine goes first: its threads work on the session and the store until they have
  // stopped. The engine's own code clears Engine, under the lock its readers take.
  if (g_Transport.Engine != nullptr) StopAndReleaseEngine(g_Transport.Engine);
  ClearSpecialFolderCache();
  if (g_Transport.Store != nullptr) {
    g_Transport.Store->Release();
    g_Transport.Store = nullptr;
  }
  if (g_Transport.Session != nullptr) {
    g_Transport.Session->Logoff(0, 0, 0);
    g_Transport.Session->Release();
    g_Transport.Session = nullptr;
  }
  // Also when MAPIInitialize itself failed.
  MAPIUninitialize();
}

}  // namespace tarnmail

using tarnmail::g_Transport;

TarnmailResult InitializeTransport(void) {
  tarnmail::LockGuard guard(&g_Transport.TransportLock);
  const HRESULT hr = tarnmail::IsStoreReady() ? S_OK : tarnmail::OpenTransport();
  // Counted whatever the result: every call is balanced by one UninitializeTransport.
  ++g_Transport.InitCount;
  return hr;
}

void UninitializeTransport(void) {
  tarnmail::LockGuard guard(&g_Transport.TransportLock);
  if (--g_Transport.InitCount == 0) tarnmail::ShutdownTransport();
}
