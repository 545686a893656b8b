// For the tests that kill a Dovecot and start it again on the same folders.
#pragma once

#include <filesystem>
#include <string>

// A Dovecot process killed while it held a folder's UID list leaves its dotlock behind, and
// Dovecot takes an empty one for stale only after two minutes: until then that folder cannot
// be selected, and a client waits that long for its mail. Call once nothing of the killed
// server runs any more; the locks go, as an administrator clears them after a crash.
inline void RemoveDovecotDotlocks(const std::string& mailDir) {
  namespace fs = std::filesystem;
  std::error_code ignored;
  for (fs::recursive_directory_iterator it(mailDir, ignored), end; it != end;
       it.increment(ignored)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("dovecot") && name.ends_with(".lock")) fs::remove(it->path(), ignored);
  }
}
