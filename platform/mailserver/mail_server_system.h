// The device's mail system on a real mail server: submitted messages go out by SMTP
// submission, and a link per server folder (ServerLink) keeps that folder and the store in
// line over IMAP.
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
#include <map>
#include <memory>
#include <string>

#include "platform/ce/kernel.h"
#include "platform/device/device_lock.h"
#include "platform/device/mail_system.h"
#include "platform/mailserver/imap_client.h"
#include "platform/mailserver/server_link.h"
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
  friend class ServerLink;

  // Whether Message-ID is held already, in any folder, or earlier in this batch.
  bool IsCopyLocked(const std::string& messageId) const;
  // The link a ref names, with the UIDVALIDITY and UID in it.
  ServerLink* LinkOf(const std::string& ref, std::uint32_t* validity, std::uint32_t* uid);
  std::string RefOf(const ServerLink& link, std::uint32_t validity, std::uint32_t uid) const;
  FolderState& StateLocked(const ServerLink& link) { return state_.folders[link.Folder()]; }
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
  ServerLink inbox_;
  ServerLink service_;

  mutable device::DeviceLock lock_;  // guards state_, the links' guarded parts and below
  SyncState state_;
  bool stop_ = false;
  bool dirty_ = false;  // state_ changed since the file was written
  DWORD lastSave_ = 0;
};

}  // namespace mailserver
