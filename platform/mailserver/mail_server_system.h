// The device's mail system on a real mail server: submitted messages go out by SMTP
// submission, and a link per server folder keeps that folder and the store in line over
// IMAP, on a connection and thread of its own (IDLE watches one mailbox per connection): it
// logs in, selects the folder, waits in IDLE (ended every few seconds to look again, so a
// silent IDLE misses nothing; while mail streams in, NOOPs a few milliseconds apart instead,
// since Dovecot holds IDLE's news back 500 ms), hands new messages to the device (large ones
// partly, the rest on request), carries the store's removals to the server (by UID, after
// checking the Message-ID), and takes out of the store what was removed on the server.
//
// The inbox is always kept; its mail goes where the device puts it. The server's "Service
// E-Mail" folder (made there when missing) is kept only while the store's folder of that
// name is synchronised, and its mail goes to that folder; while the flag is clear its link is
// closed, and removals of its messages wait for the flag.
//
// A message stays on the server until the store has it; the state file (SyncState) keeps
// what was handed to the store, written before the device gets it, so a restarted device
// neither fetches it again nor misses what came meanwhile. After a UIDVALIDITY change
// messages are matched again by Message-ID. A second copy of a Message-ID the store already
// holds is not stored again, and is removed on the server.
//
// This backend waits on sockets, that is on the real clock only; it is for runs on the real
// clock (the simulator's server mode and the real-server tests).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "platform/ce/kernel.h"
#include "platform/device/device_lock.h"
#include "platform/device/mail_system.h"
#include "platform/mailserver/imap_client.h"
#include "platform/mailserver/server_settings.h"
#include "platform/mailserver/smtp_client.h"
#include "platform/mailserver/sync_state.h"

namespace mailserver {

// Open's result when the server cannot be reached (a refused login is MAPI_E_LOGON_FAILED).
inline constexpr HRESULT kServerUnreachable = MakeHResult(0x80040115u);

class MailServerSystem : public device::MailSystem {
 public:
  explicit MailServerSystem(ServerSettings settings);
  ~MailServerSystem() override;

  HRESULT Open(const device::MailSystemHost& host, std::string* error) override;
  void Close() override;
  std::string NextMessageId() override;
  device::SendResult Send(const std::string& mime, const device::MailMessage& mail,
                          const std::vector<std::string>& recipients) override;
  std::optional<std::string> FetchRest(const std::string& serverRef) override;
  void Stored(const std::string& serverRef, mapi::admin::ObjectId entry) override;
  void Remove(const std::string& serverRef, bool movedToDeletedItems) override;
  std::vector<std::pair<std::string, mapi::admin::ObjectId>> Known() override;
  void SyncServiceFolder(bool on) override;

  // For tests and reports: the state as it stands.
  SyncState State() const;

 private:
  struct Removal {
    std::string deviceRef;
    bool move = false;
  };

  // One server folder and what its thread keeps of it.
  struct Link {
    MailServerSystem* owner = nullptr;
    std::string folder;                // on the server
    std::string refTag;                // before the refs of its messages; none for the inbox
    bool toServiceFolder = false;      // its mail goes to the store's "Service E-Mail"
    bool create = false;               // made on the server when missing
    std::unique_ptr<ImapClient> imap;  // its thread's
    HANDLE thread = nullptr;
    HANDLE wake = nullptr;
    bool lost = false;  // its thread's: the connection went and is not back yet (logged once)
    std::size_t delivered = 0;  // its thread's: messages handed to the device
    DWORD lastMailAt = 0;       // its thread's: when a round last brought mail
    // Guarded by lock_.
    bool enabled = true;
    // After a UIDVALIDITY change: what the store held, by Message-ID, to be matched again.
    std::map<std::string, StoredMessage> previous;
    std::deque<Removal> removals;
    bool more = false;  // new mail left for the next round
  };

  static DWORD SyncThread(void* link);
  void RunSync(Link& link);
  bool ConnectAndSelect(Link& link);
  // One look at the folder; false when the connection went.
  bool SyncRound(Link& link);
  bool CarryRemovals(Link& link);
  bool FetchNew(Link& link, const std::vector<std::uint32_t>& onServer);
  void PollWhileMailStreams(Link& link);
  // Whether Message-ID is held already, in any folder, or earlier in this batch.
  bool IsCopyLocked(const std::string& messageId) const;
  // The link a ref names, with the UIDVALIDITY and UID in it.
  Link* LinkOf(const std::string& ref, std::uint32_t* validity, std::uint32_t* uid);
  std::string RefOf(const Link& link, std::uint32_t validity, std::uint32_t uid) const;
  FolderState& StateLocked(const Link& link) { return state_.folders[link.folder]; }
  void SaveLocked();
  void FlushLocked();
  void Log(const std::string& line) const;

  ServerSettings settings_;
  std::string password_;
  device::MailSystemHost host_;
  std::string statePath_;
  std::string idPrefix_;
  std::uint64_t nextId_ = 1;

  std::unique_ptr<SmtpClient> smtp_;     // services thread
  std::unique_ptr<ImapClient> fetcher_;  // services thread, for FetchRest
  std::string fetcherFolder_;            // the folder it has selected
  std::uint32_t fetcherValidity_ = 0;
  bool fetchWarned_ = false;
  Link inbox_;
  Link service_;

  mutable device::DeviceLock lock_;  // guards state_, the links' guarded parts and below
  SyncState state_;
  bool stop_ = false;
  bool dirty_ = false;  // state_ changed since the file was written
  DWORD lastSave_ = 0;
};

}  // namespace mailserver
