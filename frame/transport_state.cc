#include "frame/transport_state.h"

namespace tarnmail {

// Constant initialisation: the record is valid before any load-time code of the library runs.
constinit TransportState g_Transport;

}  // namespace tarnmail
