/*
 * Moves the library's global transport state between attached and detached, and opens store
 * objects through the session kept there.
 */
#include "tests/support/world/library_world.h"

#include "frame/library_entry.h"
#include "frame/transport_session.h"
#include "frame/transport_state.h"
#include "listeners/listener_registry.h"

namespace tarnmail::world {

void AttachLibrary(bool constructRegistry) {
  if (constructRegistry) ConstructListenerRegistry();
  LibraryMain(DLL_PROCESS_ATTACH);
}

void DetachLibrary() {
  InterlockedExchange(&g_Transport.ProcessDetaching, 0);
  // One of the three is enough, so a start that got a session but no store is shut down too.
  if (IsStoreReady() || g_Transport.Session != nullptr || g_Transport.Store != nullptr) {
    ShutdownTransport();
  }
  g_Transport.InitCount = 0;
  // Named property ids belong to the store that gave them, so none may carry over into the next
  // world.
  for (ULONG& tag : g_Transport.NamedPropTags) tag = 0;
  LibraryMain(DLL_PROCESS_DETACH);
}

IUnknown* OpenThroughLibrary(const std::vector<BYTE>& entryId, ULONG expectedType, HRESULT* result,
                             ULONG* type) {
  ULONG opened = 0;
  IUnknown* object = nullptr;
  HRESULT hr = E_FAIL;
  IMAPISession* session = g_Transport.Session;
  if (session != nullptr) {
    hr = session->OpenEntry(static_cast<ULONG>(entryId.size()), entryId.data(), nullptr,
                            MAPI_MODIFY, &opened, &object);
  }
  // Filled in before the checks below, so a mismatch can be told from a failure: asking for a
  // message and getting a folder returns null, with a successful result and MAPI_FOLDER as the
  // type.
  if (result != nullptr) *result = hr;
  if (type != nullptr) *type = opened;
  if (hr < 0) return nullptr;
  if (object != nullptr && expectedType != 0 && opened != expectedType) {
    object->Release();
    return nullptr;
  }
  return object;
}

}  // namespace tarnmail::world
