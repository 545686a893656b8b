/*
 * Reads and writes the synchronisation state as lines of text, each starting with a word that says
 * what it holds. Order matters: a folder line sets the folder that the lines after it belong to,
 * and saving writes each folder's lines directly below its name. Fields are separated by blanks,
 * so Field and Unfield stand in for text that is empty or would break a line apart.
 */
#include "platform/mailserver/sync_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mailserver {
namespace {

// Version 1 had no folder lines: everything in it is the inbox's. An older build refuses a
// version 2 file rather than take another folder's UIDs for the inbox's.
constexpr char kHeaderV1[] = "tarnmail-imap-state 1";
constexpr char kHeader[] = "tarnmail-imap-state 2";

// Message-IDs and refs hold no whitespace; anything else is written as "-" and read as "".
std::string Field(const std::string& text) {
  if (text.empty()) return "-";
  for (char c : text) {
    // The cast matters where char is signed: bytes above 127, as in UTF-8, would be negative and
    // pass for whitespace.
    if (static_cast<unsigned char>(c) <= ' ') return "-";
  }
  return text;
}

std::string Unfield(const std::string& text) {
  return text == "-" ? std::string() : text;
}

}  // namespace

bool LoadSyncState(const std::string& path, SyncState* state, std::string* error) {
  *state = SyncState{};
  std::ifstream in(path);
  if (!in) {
    // A first run has no file yet, so *state stays empty and this is no error.
    if (errno == ENOENT) return true;
    *error = "cannot read the state file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  if (!std::getline(in, line) || (line != kHeader && line != kHeaderV1)) {
    *error = "the state file " + path + " is not one of ours";
    return false;
  }
  // Lines before any folder line go to the inbox, which is how a version 1 file loads. The pointer
  // stays good while folders are added, because a std::map does not move its elements.
  FolderState* folder = &state->folders[kInboxFolder];
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "store") {
      fields >> state->storeStamp;
    } else if (kind == "folder") {
      // The name is the rest of the line: folder names hold spaces.
      const std::string name = line.size() > 7 ? line.substr(7) : std::string();
      if (name.empty()) {
        *error = "the state file " + path + " has a damaged line: " + line;
        return false;
      }
      // "folder Deleted Items" gives "Deleted Items", the 7 being the length of "folder" and one
      // blank.
      folder = &state->folders[name];
    } else if (kind == "uidvalidity") {
      fields >> folder->uidValidity;
    } else if (kind == "highest") {
      fields >> folder->highestUid;
    } else if (kind == "message") {
      std::uint32_t uid = 0;
      StoredMessage message;
      std::string id, ref;
      fields >> uid >> message.entry >> id >> ref;
      // Field never writes an empty field, so a failed read means that the line was cut short. UID
      // 0 does not exist in IMAP.
      if (!fields || uid == 0) {
        *error = "the state file " + path + " has a damaged line: " + line;
        return false;
      }
      message.messageId = Unfield(id);
      message.deviceRef = Unfield(ref);
      folder->messages[uid] = message;
    } else if (kind == "removal") {
      std::string how, id, ref;
      fields >> how >> id >> ref;
      if (!fields || (how != "delete" && how != "move") || Unfield(ref).empty()) {
        *error = "the state file " + path + " has a damaged line: " + line;
        return false;
      }
      // The line has the Message-ID before the ref, the struct the other way round. The ref needs
      // no Unfield, as "-" was turned away above.
      folder->removals.push_back({ref, Unfield(id), how == "move"});
    }
  }
  return true;
}

bool SaveSyncState(const std::string& path, const SyncState& state, std::string* error) {
  // In the same directory, so that the rename stays within one file system and can replace the old
  // file in one step.
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << kHeader << "\n"
        << "store " << Field(state.storeStamp) << "\n";
    for (const auto& [name, folder] : state.folders) {
      out << "folder " << name << "\n"
          << "uidvalidity " << folder.uidValidity << "\n"
          << "highest " << folder.highestUid << "\n";
      for (const auto& [uid, message] : folder.messages) {
        out << "message " << uid << " " << message.entry << " " << Field(message.messageId) << " "
            << Field(message.deviceRef) << "\n";
      }
      for (const PendingRemoval& removal : folder.removals) {
        out << "removal " << (removal.move ? "move" : "delete") << " " << Field(removal.messageId)
            << " " << Field(removal.deviceRef) << "\n";
      }
    }
    // Buffered output may fail only when it is written out, so the flush comes before the test.
    // The block then closes the file before it is renamed.
    out.flush();
    if (!out) {
      *error = "cannot write the state file " + temporary;
      return false;
    }
  }
  if (std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot replace the state file " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace mailserver
