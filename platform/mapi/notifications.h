// Advises and the delivery of notifications. Each advise has a hidden window on the thread
// that called Advise; events queue on the advise, one window message is posted when its queue
// goes from empty to non-empty, and that thread's DispatchMessageW hands everything queued by
// then to the sink's OnNotify as one batch.
#pragma once

#include <vector>

#include "platform/mapi/store_model.h"

namespace mapi::detail {

// Registers the advise on the calling thread; the sink gets one reference until removed.
HRESULT AddAdvise(DeviceId device, const void* session, std::vector<BYTE> entryId, ULONG mask,
                  IMAPIAdviseSink* sink, ULONG* connection);
// MAPI_E_NOT_FOUND unless the connection is the session's.
HRESULT RemoveAdvise(const void* session, ULONG connection);
void RemoveSessionAdvises(const void* session);
// Queues the events on every advise of the device that wants them. Takes no model lock.
void PostEvents(DeviceId device, const std::vector<admin::Event>& events);
// The same for one event, moved into the last advise that wants it rather than copied.
void PostEvent(DeviceId device, admin::Event event);
// Drops every advise (at reset).
void RemoveAllAdvises();

}  // namespace mapi::detail
