// Tables over a folder's subfolders, a folder's messages or a message's attachments. Rows are
// the container's children at the time of each QueryRows, so a table sees the store change.
#pragma once

#include "platform/mapi/store_model.h"

namespace mapi::detail {

enum class TableKind { kHierarchy, kContents, kAttachments };

// flags: those the table was asked for with (MAPI_UNICODE).
IMAPITable* CreateTable(TableKind kind, ObjectId owner, ULONG flags);

}  // namespace mapi::detail
