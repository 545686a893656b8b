// What the device's IMAP synchronisation remembers between runs, one file per device: the
// inbox's UIDVALIDITY, the highest UID already in the store, and for each message it put in
// the store its UID, its Message-ID, the store entry and the name the device knows it by.
// The file is replaced whole (written beside it, then renamed), so a crash leaves the old or
// the new state, never half of one.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/mapi/admin.h"

namespace mailserver {

struct StoredMessage {
  std::string messageId;
  mapi::admin::ObjectId entry = mapi::admin::kNoObject;  // kNoObject: a dropped duplicate
  std::string deviceRef;
};

struct SyncState {
  // Which store the entries belong to (process and store); entries of another are no
  // longer anything's, only their Message-IDs still count.
  std::string storeStamp;
  std::uint32_t uidValidity = 0;
  std::uint32_t highestUid = 0;
  std::map<std::uint32_t, StoredMessage> messages;  // by UID
};

// An absent file is an empty state; false (with *error) for one that cannot be read.
bool LoadSyncState(const std::string& path, SyncState* state, std::string* error);
bool SaveSyncState(const std::string& path, const SyncState& state, std::string* error);

}  // namespace mailserver
