// COM basics: the per-thread initialisation count and the interface ids.
#include "platform/ce/com.h"

#include "platform/ce/scheduler.h"

using namespace ce::internal;

const IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
const IID IID_IStream = {0x0000000C, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The device supports the multithreaded model only.
HRESULT CoInitializeEx(void* reserved, DWORD flags) {
  if (reserved || flags != COINIT_MULTITHREADED) return E_INVALIDARG;
  Lock lock(TheKernel().lock);
  ThreadRecord* self = CurrentLocked(lock);
  return self->comInitCount++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() {
  Lock lock(TheKernel().lock);
  ThreadRecord* self = CurrentLocked(lock);
  if (self->comInitCount > 0) --self->comInitCount;
}
