#include "platform/mailserver/mail_server_system.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>

#include "platform/device/non_delivery_report.h"

namespace mailserver {
namespace admin = mapi::admin;
namespace {

constexpr DWORD kSaveEveryMs = 200;

// The refs of the service folder's messages begin with this; the inbox's have no tag, as
// earlier versions wrote them.
constexpr char kServiceRefTag[] = "service:";

bool ParseRef(const std::string& ref, std::uint32_t* validity, std::uint32_t* uid) {
  unsigned long v = 0, u = 0;
  char tail = 0;
  if (std::sscanf(ref.c_str(), "%lu:%lu%c", &v, &u, &tail) != 2) return false;
  *validity = static_cast<std::uint32_t>(v);
  *uid = static_cast<std::uint32_t>(u);
  return *uid != 0;
}

std::string RandomHex() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  unsigned char bytes[8] = {};
  random.read(reinterpret_cast<char*>(bytes), sizeof(bytes));
  std::string out;
  char two[3];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof(two), "%02x", b);
    out += two;
  }
  return out;
}

}  // namespace

MailServerSystem::MailServerSystem(ServerSettings settings)
    : settings_(std::move(settings)),
      inbox_(*this, kInboxFolder, "", false, false),
      service_(*this, settings_.serviceFolder, kServiceRefTag, true, true) {
  if (settings_.address.empty()) settings_.address = settings_.user + "@localhost";
  service_.enabled = false;  // until the device says its folder is synchronised
}

MailServerSystem::~MailServerSystem() {
  Close();
}

void MailServerSystem::Log(const std::string& line) const {
  std::fprintf(stderr, "tarnmail mail server %s: %s\n", Describe(settings_).c_str(), line.c_str());
}

HRESULT MailServerSystem::Open(const device::MailSystemHost& host, std::string* error) {
  host_ = host;
  // A write to a connection the server has just closed must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::optional<std::string> password = ReadPassword(settings_, error);
  if (!password) return MAPI_E_LOGON_FAILED;
  password_ = std::move(*password);
  idPrefix_ = RandomHex();

  // Both services are checked before anything is sent or fetched.
  smtp_ = std::make_unique<SmtpClient>(settings_, password_);
  switch (smtp_->Connect(error)) {
    case SmtpOutcome::kAccepted:
      break;
    case SmtpOutcome::kLoginFailed:
    case SmtpOutcome::kRefused:
      return MAPI_E_LOGON_FAILED;
    case SmtpOutcome::kRetry:
      return kServerUnreachable;
  }
  inbox_.MakeClient(std::make_unique<ImapClient>(settings_, password_));
  service_.MakeClient(std::make_unique<ImapClient>(settings_, password_));
  switch (inbox_.Imap()->Connect(error)) {
    case ImapStatus::kOk:
      break;
    case ImapStatus::kLoginFailed:
      return MAPI_E_LOGON_FAILED;
    default:
      return kServerUnreachable;
  }
  if (!settings_.stateDir.empty()) {
    statePath_ = settings_.stateDir + "/" + settings_.user + ".imapstate";
    device::DeviceLockHold hold(lock_);
    if (!LoadSyncState(statePath_, &state_, error)) return E_FAIL;
    const std::string stamp =
        std::to_string(getpid()) + "." + std::to_string(admin::StoreOf(host.device));
    if (state_.storeStamp != stamp) {
      for (auto& [name, folder] : state_.folders) {
        for (auto& [uid, message] : folder.messages) message.entry = admin::kNoObject;
      }
      state_.storeStamp = stamp;
      dirty_ = true;
    }
  }
  if (!inbox_.ConnectAndSelect()) {
    *error = "cannot select the inbox of " + settings_.user;
    return kServerUnreachable;
  }
  for (ServerLink* link : {&inbox_, &service_}) {
    if (!link->Start()) {
      *error = "cannot start the IMAP synchronisation thread";
      return E_FAIL;
    }
  }
  return S_OK;
}

void MailServerSystem::Close() {
  {
    device::DeviceLockHold hold(lock_);
    stop_ = true;
  }
  for (ServerLink* link : {&inbox_, &service_}) link->Stop();
  {
    // What is still on its way was never stored (the device dropped its queue when it
    // stopped): forgotten, so the next run fetches it again.
    device::DeviceLockHold hold(lock_);
    for (auto& [name, folder] : state_.folders) {
      std::erase_if(folder.messages, [this](const auto& entry) {
        dirty_ = dirty_ || entry.second.pending;
        return entry.second.pending;
      });
    }
    FlushLocked();
  }
  inbox_.DropClient();
  service_.DropClient();
  fetcher_.reset();
  smtp_.reset();
  password_.assign(password_.size(), '\0');
  password_.clear();
}

std::string MailServerSystem::NextMessageId() {
  // Unique across devices and runs: the store drops a second copy of a Message-ID.
  return "<tarnmail." + idPrefix_ + "." + std::to_string(nextId_++) + "@localhost>";
}

device::SendResult MailServerSystem::Send(const std::string& mime, const device::MailMessage& mail,
                                          const std::vector<std::string>& recipients) {
  std::string error;
  const SmtpOutcome outcome = smtp_->Send(settings_.address, recipients, mime, &error);
  if (outcome == SmtpOutcome::kAccepted) {
    if (host_.tap) host_.tap(mime, recipients);
    return device::SendResult::kAccepted;
  }
  if (outcome == SmtpOutcome::kRefused) {
    // Refused for good (too large for the server's SIZE, no such mailbox): trying again would
    // only be refused again. The sender gets a non-delivery report, as from a mail server
    // that took the message and could not deliver it, and the message leaves the Outbox.
    Log("send refused, reported back to the sender: " + error);
    std::vector<device::DeliveryFailure> failures;
    for (const std::string& recipient : recipients) failures.emplace_back(recipient, error);
    const std::string report = device::WriteNonDeliveryReport(
        mail, host_.ownAddress, NextMessageId(), failures, std::time(nullptr));
    if (host_.counters != nullptr) ++host_.counters->nonDeliveryReports;
    if (host_.deliver) host_.deliver(device::InboundMail{report, {}, false});
    return device::SendResult::kAccepted;
  }
  Log("send failed, kept in the Outbox to try again: " + error);
  return device::SendResult::kRetry;
}

std::optional<std::string> MailServerSystem::FetchRest(const std::string& serverRef) {
  std::uint32_t validity = 0, uid = 0;
  ServerLink* link = LinkOf(serverRef, &validity, &uid);
  if (link == nullptr) return std::nullopt;
  if (!fetcher_) fetcher_ = std::make_unique<ImapClient>(settings_, password_);
  std::string error;
  if (fetcher_->Connected() && fetcherFolder_ != link->Folder()) {
    fetcherFolder_.clear();
    if (fetcher_->Select(link->Folder(), &fetcherValidity_) != ImapStatus::kOk) {
      fetcher_->Disconnect();
    } else {
      fetcherFolder_ = link->Folder();
    }
  }
  if (!fetcher_->Connected()) {
    fetcherFolder_.clear();
    if (fetcher_->Connect(&error) != ImapStatus::kOk ||
        fetcher_->Select(link->Folder(), &fetcherValidity_) != ImapStatus::kOk) {
      if (!fetchWarned_) Log("cannot fetch the rest of a message now: " + error);
      fetchWarned_ = true;  // once until a fetch works again
      fetcher_->Disconnect();
      return std::nullopt;
    }
    fetcherFolder_ = link->Folder();
  }
  {
    // A reference from before a UIDVALIDITY change: its UID now under its new one.
    device::DeviceLockHold hold(lock_);
    if (validity != fetcherValidity_) {
      uid = 0;
      for (const auto& [known, message] : StateLocked(*link).messages) {
        if (message.deviceRef == serverRef) uid = known;
      }
      if (uid == 0) return std::nullopt;
    }
  }
  std::optional<std::string> whole;
  if (fetcher_->Fetch(uid, 0, &whole) != ImapStatus::kOk) return std::nullopt;
  fetchWarned_ = false;
  return whole;
}

ServerLink* MailServerSystem::LinkOf(const std::string& ref, std::uint32_t* validity,
                                     std::uint32_t* uid) {
  const bool service = ref.rfind(kServiceRefTag, 0) == 0;
  const std::string rest = service ? ref.substr(std::strlen(kServiceRefTag)) : ref;
  if (!ParseRef(rest, validity, uid)) return nullptr;
  return service ? &service_ : &inbox_;
}

std::string MailServerSystem::RefOf(const ServerLink& link, std::uint32_t validity,
                                    std::uint32_t uid) const {
  return link.RefTag() + std::to_string(validity) + ":" + std::to_string(uid);
}

void MailServerSystem::Stored(const std::string& serverRef, admin::ObjectId entry) {
  std::uint32_t validity = 0, uid = 0;
  ServerLink* link = LinkOf(serverRef, &validity, &uid);
  if (link == nullptr) return;
  device::DeviceLockHold hold(lock_);
  FolderState& folder = StateLocked(*link);
  const auto known = folder.messages.find(uid);
  StoredMessage stored;
  stored.messageId = known != folder.messages.end() ? known->second.messageId : std::string();
  stored.entry = entry;
  stored.deviceRef = serverRef;
  if (validity != folder.uidValidity) {
    // The server changed meanwhile: matched again by Message-ID when it is listed anew.
    if (!stored.messageId.empty()) link->previous[stored.messageId] = stored;
    return;
  }
  folder.messages[uid] = stored;
  folder.highestUid = std::max(folder.highestUid, uid);
  SaveLocked();
}

void MailServerSystem::Remove(const std::string& serverRef, bool movedToDeletedItems) {
  std::uint32_t validity = 0, uid = 0;
  ServerLink* link = LinkOf(serverRef, &validity, &uid);
  if (link == nullptr) return;
  {
    // Its Message-ID goes with it: after a UIDVALIDITY change (even one that comes while the
    // device is stopped) it is what finds the message again, and it is checked at the UID
    // before anything is removed.
    device::DeviceLockHold hold(lock_);
    FolderState& folder = StateLocked(*link);
    for (const PendingRemoval& waiting : folder.removals) {
      // A restarted device names again what it found removed; one is enough.
      if (waiting.deviceRef == serverRef) return;
    }
    PendingRemoval removal{serverRef, {}, movedToDeletedItems};
    for (const auto& [known, message] : folder.messages) {
      if (message.deviceRef == serverRef) removal.messageId = message.messageId;
    }
    for (const auto& [id, message] : link->previous) {
      if (removal.messageId.empty() && message.deviceRef == serverRef) removal.messageId = id;
    }
    folder.removals.push_back(std::move(removal));
    // Into the file with the state's next write: at once unless one was made in the last
    // kSaveEveryMs, else after the link's next round (its wait is ended below) and at Close at the
    // latest. One write per removal would rewrite the whole file for each consumed message.
    SaveLocked();
  }
  if (link->Imap() != nullptr) link->Imap()->Interrupt();
}

std::vector<std::pair<std::string, admin::ObjectId>> MailServerSystem::Known() {
  std::vector<std::pair<std::string, admin::ObjectId>> known;
  device::DeviceLockHold hold(lock_);
  for (const auto& [name, folder] : state_.folders) {
    for (const auto& [uid, message] : folder.messages) {
      if (message.entry != admin::kNoObject && !message.deviceRef.empty()) {
        known.emplace_back(message.deviceRef, message.entry);
      }
    }
  }
  return known;
}

void MailServerSystem::SyncServiceFolder(bool on) {
  {
    device::DeviceLockHold hold(lock_);
    if (service_.enabled == on) return;
    service_.enabled = on;
  }
  service_.Wake();
}

SyncState MailServerSystem::State() const {
  device::DeviceLockHold hold(lock_);
  return state_;
}

void MailServerSystem::SaveLocked() {
  // Written at most every kSaveEveryMs while mail streams in; the sync thread writes what is
  // left when it next wakes (within idleSeconds), and Close writes the rest.
  dirty_ = true;
  const DWORD now = GetTickCount();
  if (now - lastSave_ >= kSaveEveryMs) FlushLocked();
}

void MailServerSystem::FlushLocked() {
  if (!dirty_ || statePath_.empty()) return;
  std::string error;
  if (!SaveSyncState(statePath_, state_, &error)) Log(error);
  dirty_ = false;
  lastSave_ = GetTickCount();
}

bool MailServerSystem::IsCopyLocked(const std::string& messageId) const {
  for (const auto& [name, folder] : state_.folders) {
    for (const auto& [known, message] : folder.messages) {
      // A stored entry that left the store no longer counts: the message may come again.
      if (message.messageId == messageId &&
          (message.entry == admin::kNoObject || admin::Exists(message.entry))) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace mailserver
