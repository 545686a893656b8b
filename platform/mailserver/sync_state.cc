#include "platform/mailserver/sync_state.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace mailserver {
namespace {

constexpr char kHeader[] = "tarnmail-imap-state 1";

// Message-IDs and refs hold no whitespace; anything else is written as "-" and read as "".
std::string Field(const std::string& text) {
  if (text.empty()) return "-";
  for (char c : text) {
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
    if (errno == ENOENT) return true;
    *error = "cannot read the state file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::string line;
  if (!std::getline(in, line) || line != kHeader) {
    *error = "the state file " + path + " is not one of ours";
    return false;
  }
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string kind;
    fields >> kind;
    if (kind == "store") {
      fields >> state->storeStamp;
    } else if (kind == "uidvalidity") {
      fields >> state->uidValidity;
    } else if (kind == "highest") {
      fields >> state->highestUid;
    } else if (kind == "message") {
      std::uint32_t uid = 0;
      StoredMessage message;
      std::string id, ref;
      fields >> uid >> message.entry >> id >> ref;
      if (!fields || uid == 0) {
        *error = "the state file " + path + " has a damaged line: " + line;
        return false;
      }
      message.messageId = Unfield(id);
      message.deviceRef = Unfield(ref);
      state->messages[uid] = message;
    }
  }
  return true;
}

bool SaveSyncState(const std::string& path, const SyncState& state, std::string* error) {
  const std::string temporary = path + ".new";
  {
    std::ofstream out(temporary, std::ios::trunc);
    out << kHeader << "\n"
        << "store " << Field(state.storeStamp) << "\n"
        << "uidvalidity " << state.uidValidity << "\n"
        << "highest " << state.highestUid << "\n";
    for (const auto& [uid, message] : state.messages) {
      out << "message " << uid << " " << message.entry << " " << Field(message.messageId) << " "
          << Field(message.deviceRef) << "\n";
    }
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
