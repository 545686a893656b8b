// COM basics: per-thread initialisation, IUnknown and IStream.
#pragma once

#include "platform/ce/types.h"

// Declares the COM subset used here: calls that keep a thread's initialisation count, and abstract
// interfaces for reference-counted objects and streams. An IStream is also an IUnknown, so its
// lifetime follows the same AddRef and Release.
inline constexpr DWORD COINIT_MULTITHREADED = 0x0;
// Success is S_OK for the thread's first call and S_FALSE for nested ones; both raise the count,
// so each needs its own CoUninitialize.
HRESULT CoInitializeEx(void* reserved, DWORD flags);
void CoUninitialize();

extern const IID IID_IUnknown;  // {00000000-0000-0000-C000-000000000046}
extern const IID IID_IStream;   // {0000000C-0000-0000-C000-000000000046}

// Interfaces have no virtual destructor: objects end through Release.
class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

struct STATSTG {
  WCHAR* pwcsName;  // null with STATFLAG_NONAME
  DWORD type;
  std::uint64_t cbSize;
};
inline constexpr DWORD STATFLAG_DEFAULT = 0;
inline constexpr DWORD STATFLAG_NONAME = 1;
// Zero, so it cannot be tested as a bit.
inline constexpr DWORD STGM_READ = 0x0;
inline constexpr DWORD STGM_WRITE = 0x1;
inline constexpr DWORD STGM_READWRITE = 0x2;

class IStream : public IUnknown {
 public:
  virtual HRESULT Read(void* buffer, ULONG count, ULONG* read) = 0;
  virtual HRESULT Write(const void* buffer, ULONG count, ULONG* written) = 0;
  virtual HRESULT Commit(DWORD flags) = 0;
  virtual HRESULT Stat(STATSTG* stat, DWORD flags) = 0;

 protected:
  ~IStream() = default;
};
