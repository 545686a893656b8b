// What the device's IMAP synchronisation remembers between runs, one file per device: for
// each server folder it keeps in line with the store, the folder's UIDVALIDITY, the highest
// UID handed to the store, and for each message handed over its UID, its Message-ID, the
// store entry and the name the device knows it by; and the removals not yet carried out. The file
// is replaced whole (written beside it, then renamed), so a crash leaves the old or the new state,
// never half of one.
//
// A file of the first version held the inbox only; it still loads, as the inbox's state. A
// file without removal lines (as earlier builds wrote them) has none waiting.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

// A removal from the store (or of a dropped second copy) not yet carried to the server: the
// server was away, the folder's flag was clear, or the device stopped first. Kept in the file
// so that a stop does not leave the message on the server for good (its UID is named, so it
// would never be fetched again either).
struct PendingRemoval {
  std::string deviceRef;
  std::string messageId;  // what the server must hold at the UID before it is removed
  bool move = false;      // to Deleted Items; else deleted
};

struct FolderState {
  std::uint32_t uidValidity = 0;
  std::uint32_t highestUid = 0;
  std::map<std::uint32_t, StoredMessage> messages;  // by UID
  std::vector<PendingRemoval> removals;             // in the order they were made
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
