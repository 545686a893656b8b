// One IMAP connection (libetpan): STARTTLS, the certificate checked, LOGIN, one selected
// folder, and the few commands the device's synchronisation needs, each by UID. Removals
// never use a plain EXPUNGE, which would also remove what other clients marked deleted.
//
// Its waits are socket waits on the real clock (libetpan's), never the platform's clock.
// Interrupt may be called from another thread to end a Wait early.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>
#include "platform/device/device_lock.h"

#include "platform/mailserver/server_settings.h"

struct mailimap;
struct mailimap_fetch_type;
struct clist_s;

namespace mailserver {

enum class ImapStatus {
  kOk,
  kFailed,        // the command failed; the connection is fine
  kDisconnected,  // the connection is gone: connect again
  kLoginFailed,   // wrong password, refused login or an untrusted certificate
};

struct MessageInfo {
  std::uint32_t uid = 0;
  std::uint32_t size = 0;
  std::string messageId;  // with its angle brackets; empty when the message has none
};

enum class WaitResult { kActivity, kTimeout, kInterrupted, kDisconnected };

class ImapClient {
 public:
  ImapClient(ServerSettings settings, std::string password);
  ~ImapClient();
  ImapClient(const ImapClient&) = delete;
  ImapClient& operator=(const ImapClient&) = delete;

  ImapStatus Connect(std::string* error);
  void Disconnect();
  bool Connected() const { return imap_ != nullptr; }

  // Selects folder (made first when create is set and it is missing); *uidValidity is its
  // UIDVALIDITY.
  ImapStatus Select(const std::string& folder, std::uint32_t* uidValidity, bool create = false);
  // UIDs of the selected folder above uid (all of them for 0), in ascending order.
  ImapStatus UidsAbove(std::uint32_t uid, std::vector<std::uint32_t>* uids);
  ImapStatus Info(std::uint32_t uid, std::optional<MessageInfo>* info);
  // Size and Message-ID of each of uids still there, in one command.
  ImapStatus Infos(const std::vector<std::uint32_t>& uids, std::vector<MessageInfo>* infos);
  // The message as the server has it, or its first bytes (header included) when limit > 0.
  // Neither sets \Seen. Nothing when the UID is gone.
  ImapStatus Fetch(std::uint32_t uid, std::uint32_t limit, std::optional<std::string>* text);
  // The same for several UIDs in one command; a UID that is gone is missing from *texts.
  ImapStatus FetchMany(const std::vector<std::uint32_t>& uids, std::uint32_t limit,
                       std::map<std::uint32_t, std::string>* texts);
  // UID STORE +FLAGS.SILENT (\Deleted) and UID EXPUNGE of these UIDs only.
  ImapStatus Delete(const std::vector<std::uint32_t>& uids);
  ImapStatus Delete(std::uint32_t uid) { return Delete(std::vector<std::uint32_t>{uid}); }
  // UID MOVE, else UID COPY and Delete; folder is made when missing.
  ImapStatus Move(const std::vector<std::uint32_t>& uids, const std::string& folder);

  // IDLE (where the server has it) until the server says something, seconds pass, or
  // Interrupt; a NOOP after waiting otherwise. kActivity: look at the mailbox again.
  WaitResult Wait(std::uint32_t seconds, std::uint32_t pollMilliseconds);
  // A NOOP: whatever the server has to say (an EXISTS, for TakeExistsSeen) comes with it.
  ImapStatus Noop();
  // Whether the server announced new mail (an EXISTS) since the last call: one that came
  // with the answer to another command is seen here, where an IDLE would not see it.
  bool TakeExistsSeen();
  void Interrupt();

 private:
  ImapStatus Check(int code);
  // UID FETCH of type (which it frees) for uids; *result is the caller's to free.
  ImapStatus UidFetch(const std::vector<std::uint32_t>& uids, mailimap_fetch_type* type,
                      clist_s** result);
  bool EnsureFolder(const std::string& folder);

  ServerSettings settings_;
  std::string password_;
  mailimap* imap_ = nullptr;
  bool hasIdle_ = false;
  bool hasMove_ = false;
  device::DeviceLock idleLock_;  // guards idling_ against Interrupt from another thread
  bool idling_ = false;
  bool interruptPending_ = false;
};

}  // namespace mailserver
