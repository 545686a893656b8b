#include "frame/transport_session.h"

#include "frame/engine_release.h"
#include "frame/named_props.h"
#include "frame/store_use.h"
#include "frame/transport_state.h"
#include "store/lock_guard.h"

namespace tarnmail {
namespace {

// Logs on, opens the default store and registers the named properties. Runs inside the
// export's hold of TransportLock and takes it once more.
HRESULT OpenTransport() {
  LockGuard guard(&g_Transport.TransportLock);
  if (IsStoreReady()) return S_OK;

  // A closed transport whose objects are still in use hands them over before the fields are
  // filled again.
  RetireStoreInUse();

  HRESULT hr = MAPIInitialize(nullptr);
  if (FAILED(hr)) {
    ShutdownTransport();
    return hr;
  }
  // The fields are published whole: a closed engine's thread may still read them.
  IMAPISession* session = nullptr;
  hr = MAPILogonEx(0, nullptr, nullptr, 0, &session);
  InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&g_Transport.Session), session);
  // A logon or store open that succeeds without its object cannot give a usable session: it
  // is reported as a failure, not as an open transport.
  if (SUCCEEDED(hr) && session == nullptr) hr = E_FAIL;
  if (FAILED(hr)) {
    ShutdownTransport();
    return hr;
  }
  IMsgStore* store = nullptr;
  hr = session->OpenMsgStore(0, 0, nullptr, nullptr, 0, &store);
  InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&g_Transport.Store), store);
  if (SUCCEEDED(hr) && store == nullptr) hr = E_FAIL;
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
  // stopped. A thread that outlives its bounded waits (one still in a listener's callback, or
  // this very thread) keeps its use of the store, and the last use releases the rest; export
  // calls in progress get the same bounded time before that.
  const bool threadsEnded = StopAndReleaseEngine();
  if (threadsEnded && EngineThreadSession() == nullptr) WaitForStoreUses(kStoreUseWaitMs);
  // The cached ids, the store, the session's logoff, then MAPIUninitialize (also when
  // MAPIInitialize itself failed): here, or by the last use.
  ReleaseStoreWhenUnused();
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
