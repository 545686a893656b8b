// Whether the device is synchronising with its server, asked before a search and before a
// retry pass: on operating-system major version 4 through a state id of the system library
// "ossvcs.dll" (the platform's interface, platform/ce/state_query.h), loaded once per engine
// and kept for its life; on any other version through the registry.
#pragma once

#include "platform/ce/kernel.h"
#include "platform/ce/loader.h"
#include "platform/ce/state_query.h"
#include "platform/ce/sync_signals.h"
#include "platform/ce/types.h"
#include "store/store_ref.h"

namespace tarnmail {

class SyncState {
 public:
  // Makes EngineMutex, then reads the operating-system version (5, and the registry road,
  // when it cannot be read). A mutex that could not be made is not reported here: the engine
  // then refuses to start (HasEngineMutex).
  SyncState();
  // Under EngineMutex: the interface goes back before its library is unloaded.
  ~SyncState();
  SyncState(const SyncState&) = delete;
  SyncState& operator=(const SyncState&) = delete;

  // Every failure (no key, another type, no library or export, a failed query) answers not
  // busy. The state road asks nothing, and loads nothing, before the engine is marked
  // started.
  bool IsSyncBusy();
  // 10000 ms below operating-system major version 5, otherwise 2000 ms: the retry rhythm.
  DWORD RetryWaitInterval() const;

  ULONG OsMajorVersion() const { return osMajorVersion_; }
  // The state id IsSyncBusy asks for; 0 = the registry road.
  ULONG SyncStateId() const { return syncStateId_; }
  bool HasEngineMutex() const { return EngineMutex.get() != nullptr; }

 private:
  // One kernel handle, closed when the holder goes.
  class OwnedHandle {
   public:
    explicit OwnedHandle(HANDLE handle) noexcept : handle_(handle) {}
    ~OwnedHandle() {
      if (handle_ != nullptr) CloseHandle(handle_);
    }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    HANDLE get() const noexcept { return handle_; }

   private:
    HANDLE handle_;
  };

  // One load of a system library, unloaded when the holder goes or at Reset.
  class LoadedLibrary {
   public:
    LoadedLibrary() noexcept = default;
    ~LoadedLibrary() { Reset(); }
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;
    HMODULE get() const noexcept { return module_; }
    void Reset(HMODULE module = nullptr) noexcept {
      HMODULE old = module_;
      module_ = module;
      if (old != nullptr) FreeLibrary(old);
    }

   private:
    HMODULE module_ = nullptr;
  };

  // With EngineMutex held; at most once per engine, and a failed attempt is not repeated.
  HRESULT LoadStateQuery();

  ULONG osMajorVersion_ = 5;
  ULONG syncStateId_ = 0;
  // Guards StateQuery, StateLibrary and StateQueryTried; innermost of the library's locks.
  // Declared first, so that it is closed after the other two are given back.
  OwnedHandle EngineMutex;
  LoadedLibrary StateLibrary;        // "ossvcs.dll" once loaded
  StoreRef<IStateQuery> StateQuery;  // one reference, from LoadStateQuery
  bool StateQueryTried = false;      // LoadStateQuery ran
};

}  // namespace tarnmail
