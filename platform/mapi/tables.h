// Tables over a folder's subfolders, a folder's messages or a message's attachments. Rows are
// the container's children at the time of each QueryRows, so a table sees the store change.
#pragma once

#include "platform/mapi/store_model.h"

namespace mapi::detail {

enum class TableKind { kHierarchy, kContents, kAttachments };

IMAPITable* CreateTable(TableKind kind, ObjectId owner);

}  // namespace mapi::detail
