// The device's mail system on a real mail server: submitted messages go out by SMTP
// submission, and a thread of its own keeps the server's inbox and the store in line over
// IMAP: it logs in, selects the inbox, waits in IDLE (ended every few seconds to look again,
// so a silent IDLE misses nothing; while mail streams in, NOOPs a few milliseconds apart
// instead, since Dovecot holds IDLE's news back 500 ms), hands new messages to the device (large
// ones partly, the rest on request), carries the store's removals to the server (by UID, after
// checking the Message-ID), and takes out of the store what was removed on the server.
//
// A message stays on the server until the store has it; the state file (SyncState) keeps
// what the store has, so a restarted device neither fetches it again nor misses what came
// meanwhile. After a UIDVALIDITY change messages are matched again by Message-ID. A second
// copy of a Message-ID the store already holds is not stored again.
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

  // For tests and reports: the state as it stands.
  SyncState State() const;

 private:
  struct Removal {
    std::string deviceRef;
    bool move = false;
  };

  static DWORD SyncThread(void* self);
  void RunSync();
  bool ConnectAndSelect();
  // One look at the inbox; false when the connection went.
  bool SyncRound();
  bool CarryRemovals();
  bool FetchNew(const std::vector<std::uint32_t>& onServer);
  void PollWhileMailStreams();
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
  std::uint32_t fetcherValidity_ = 0;
  bool fetchWarned_ = false;
  std::unique_ptr<ImapClient> imap_;  // sync thread
  std::size_t delivered_ = 0;         // sync thread: messages handed to the device
  DWORD lastMailAt_ = 0;              // sync thread: when a round last brought mail

  mutable device::DeviceLock lock_;  // guards everything below
  SyncState state_;
  // After a UIDVALIDITY change: what the store held, by Message-ID, to be matched again.
  std::map<std::string, StoredMessage> previous_;
  std::map<std::uint32_t, std::string> inFlight_;  // delivered, not yet stored: Message-IDs
  std::deque<Removal> removals_;
  bool stop_ = false;
  bool more_ = false;   // new mail left for the next round
  bool dirty_ = false;  // state_ changed since the file was written
  DWORD lastSave_ = 0;

  HANDLE wake_ = nullptr;
  HANDLE thread_ = nullptr;
};

}  // namespace mailserver
