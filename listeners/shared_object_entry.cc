// The load-time work of libtarnmail.so (this file is built into the shared object only). One
// object in one translation unit fixes the order, whatever the link order: the listener
// registry exists before process attach and outlives process detach. It lives beside the
// registry, the highest folder it needs.
#include "frame/library_entry.h"
#include "listeners/listener_registry.h"

namespace {

class SharedObjectEntry {
 public:
  SharedObjectEntry() {
    tarnmail::ConstructListenerRegistry();
    tarnmail::LibraryMain(tarnmail::DLL_PROCESS_ATTACH);
  }
  ~SharedObjectEntry() {
    tarnmail::LibraryMain(tarnmail::DLL_PROCESS_DETACH);
    // A thread that could not be stopped may still walk the listeners.
    if (!tarnmail::LibraryStillInUse()) tarnmail::DestroyListenerRegistry();
  }
  SharedObjectEntry(const SharedObjectEntry&) = delete;
  SharedObjectEntry& operator=(const SharedObjectEntry&) = delete;
};

SharedObjectEntry g_sharedObjectEntry;

}  // namespace
