// What the device's IMAP synchronisation remembers between runs, one file per device: for
// each server folder it keeps in line with the store, the folder's UIDVALIDITY, the highest
// UID handed to the store, and for each message handed over its UID, its Message-ID, the
// store entry and the name the device knows it by. The file is replaced whole (written beside
// it, then renamed), so a crash leaves the old or the new state, never half of one.
//
// A file of the first version held the inbox only; it still loads, as the inbox's state.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "platform/mapi/admin.h"

namespace mailserver {

inline constexpr char kInboxFolder[] = "INBOX";

struct StoredMessage {
  std::string messageId;
  // kNoObject: a dropped second copy, a message an earlier store held, or one on its way.
  mapi::admin::ObjectId entry = mapi::admin::kNoObject;
  std::string deviceRef;
  // Handed to the device and not yet confirmed as stored. Not kept in the file: a message
  // that was on its way when the process ended counts as handed over.
  bool pending = false;
};

struct FolderState {
  std::uint32_t uidValidity = 0;
  std::uint32_t highestUid = 0;
  std::map<std::uint32_t, StoredMessage> messages;  // by UID
};

struct SyncState {
  // Which store the entries belong to (process and store); entries of another are no
  // longer anything's, only their Message-IDs still count.
  std::string storeStamp;
  std::map<std::string, FolderState> folders;  // by server folder name
};

// An absent file is an empty state; false (with *error) for one that cannot be read.
bool LoadSyncState(const std::string& path, SyncState* state, std::string* error);
bool SaveSyncState(const std::string& path, const SyncState& state, std::string* error);

}  // namespace mailserver
