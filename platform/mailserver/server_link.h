// One server folder kept in line with the store, on an IMAP connection and thread of its own
// (IDLE watches one mailbox per connection): it logs in, selects the folder (made when
// missing, for the folders that may be), waits in IDLE (ended every few seconds to look
// again, so a silent IDLE misses nothing; while mail streams in, NOOPs a few milliseconds
// apart instead, since Dovecot holds IDLE's news back 500 ms), hands new messages to the
// device (large ones partly, the rest on request), carries the store's removals to the server
// (by UID, after checking the Message-ID; a removal the server refuses, or answers OK and does
// not carry out, waits longer each time before it is tried again), and takes out of the store
// what was removed on the server.
//
// What it keeps of the folder lives in its owner's shared state, under the owner's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/ce/kernel.h"
#include "platform/mailserver/imap_client.h"
#include "platform/mailserver/server_settings.h"
#include "platform/mailserver/sync_state.h"

namespace mailserver {

class MailServerSystem;

// How long removals wait after the server refused them, given the wait before (0 when the
// last attempt was not refused).
std::uint32_t NextRemovalWait(std::uint32_t previous, const ServerSettings& settings);

class ServerLink {
 public:
  ServerLink(MailServerSystem& owner, std::string folder, std::string refTag, bool toServiceFolder,
             bool create);
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  const std::string& Folder() const { return folder_; }
  const std::string& RefTag() const { return refTag_; }
  ImapClient* Imap() { return imap_.get(); }
  void MakeClient(std::unique_ptr<ImapClient> imap) { imap_ = std::move(imap); }
  void DropClient() { imap_.reset(); }

  // Logs in when not connected and selects the folder; a changed UIDVALIDITY starts the
  // folder's state anew (what the store held is matched again by Message-ID).
  bool ConnectAndSelect();
  bool Start();
  // The owner has set its stop flag; returns once the thread has ended.
  void Stop();
  // Ends a wait at once: a removal to carry, the flag changed.
  void Wake();

  // Guarded by the owner's lock.
  bool enabled = true;
  // After a UIDVALIDITY change: what the store held, by Message-ID, to be matched again.
  std::map<std::string, StoredMessage> previous;
  bool more = false;  // new mail left for the next round

 private:
  static DWORD Thread(void* link);
  void Run();
  // One look at the folder; false when the connection went.
  bool SyncRound();
  bool CarryRemovals();
  bool FetchNew(const std::vector<std::uint32_t>& onServer);
  void PollWhileMailStreams();
  // A removal made under an earlier UIDVALIDITY, to be matched again by its Message-ID.
  bool IsStaleLocked(const PendingRemoval& removal);
  // Removals waiting that may be tried now: none is held back after a refusal.
  bool RemovalsDueLocked();
  // Milliseconds left of the wait after a refusal (0 when none).
  DWORD RemovalWaitLeft() const;

  MailServerSystem& owner_;
  const std::string folder_;          // on the server
  const std::string refTag_;          // before the refs of its messages; none for the inbox
  const bool toServiceFolder_;        // its mail goes to the store's "Service E-Mail"
  const bool create_;                 // made on the server when missing
  std::unique_ptr<ImapClient> imap_;  // its thread's
  HANDLE thread_ = nullptr;
  HANDLE wake_ = nullptr;
  // Its thread's.
  bool lost_ = false;          // the connection went and is not back yet (logged once)
  std::size_t delivered_ = 0;  // messages handed to the device
  DWORD lastMailAt_ = 0;       // when a round last brought mail
  bool listed_ = false;        // every message of the folder seen since it was selected
  DWORD removalWait_ = 0;      // after the server refused the removals: how long they wait
  DWORD removalRefusedAt_ = 0;
};

}  // namespace mailserver
