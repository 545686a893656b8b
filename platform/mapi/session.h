// Sessions and the library's entry points MAPIInitialize, MAPIUninitialize and MAPILogonEx.
#pragma once

#include "platform/mapi/store_model.h"

namespace mapi::detail {

long InitializeCount();
// Clears the initialisation count (at reset).
void ResetInitializeCount();

}  // namespace mapi::detail
