#include "platform/mailserver/mail_server_system.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <set>

#include "platform/ce/testing.h"
#include "platform/device/non_delivery_report.h"

namespace mailserver {
namespace admin = mapi::admin;
namespace {

constexpr char kInbox[] = "INBOX";
constexpr DWORD kReconnectFirst = 200;
constexpr DWORD kReconnectMax = 5000;
constexpr DWORD kSaveEveryMs = 200;
// Dovecot tells an IDLE of new mail only 500 ms after it came. While mail streams in, a NOOP
// this often sees it sooner; after this long without new mail the thread goes back to IDLE.
constexpr DWORD kStreamPollMs = 10;
constexpr DWORD kStreamQuietMs = 1000;

std::string Ref(std::uint32_t validity, std::uint32_t uid) {
  return std::to_string(validity) + ":" + std::to_string(uid);
}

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

MailServerSystem::MailServerSystem(ServerSettings settings) : settings_(std::move(settings)) {
  if (settings_.address.empty()) settings_.address = settings_.user + "@localhost";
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
  imap_ = std::make_unique<ImapClient>(settings_, password_);
  switch (imap_->Connect(error)) {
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
      for (auto& [uid, message] : state_.messages) message.entry = admin::kNoObject;
      state_.storeStamp = stamp;
      dirty_ = true;
    }
  }
  if (!ConnectAndSelect()) {
    *error = "cannot select the inbox of " + settings_.user;
    return kServerUnreachable;
  }
  wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  thread_ = wake_ != nullptr
                ? CreateThread(nullptr, 0, &MailServerSystem::SyncThread, this, 0, nullptr)
                : nullptr;
  if (thread_ == nullptr) {
    *error = "cannot start the IMAP synchronisation thread";
    return E_FAIL;
  }
  return S_OK;
}

void MailServerSystem::Close() {
  if (thread_ != nullptr) {
    {
      device::DeviceLockHold hold(lock_);
      stop_ = true;
    }
    SetEvent(wake_);
    imap_->Interrupt();
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  if (wake_ != nullptr) CloseHandle(wake_);
  wake_ = nullptr;
  {
    device::DeviceLockHold hold(lock_);
    FlushLocked();
  }
  imap_.reset();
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
  if (!ParseRef(serverRef, &validity, &uid)) return std::nullopt;
  if (!fetcher_) fetcher_ = std::make_unique<ImapClient>(settings_, password_);
  std::string error;
  if (!fetcher_->Connected()) {
    if (fetcher_->Connect(&error) != ImapStatus::kOk ||
        fetcher_->Select(kInbox, &fetcherValidity_) != ImapStatus::kOk) {
      if (!fetchWarned_) Log("cannot fetch the rest of a message now: " + error);
      fetchWarned_ = true;  // once until a fetch works again
      fetcher_->Disconnect();
      return std::nullopt;
    }
  }
  {
    // A reference from before a UIDVALIDITY change: its UID now under its new one.
    device::DeviceLockHold hold(lock_);
    if (validity != fetcherValidity_) {
      uid = 0;
      for (const auto& [known, message] : state_.messages) {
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

void MailServerSystem::Stored(const std::string& serverRef, admin::ObjectId entry) {
  std::uint32_t validity = 0, uid = 0;
  if (!ParseRef(serverRef, &validity, &uid)) return;
  device::DeviceLockHold hold(lock_);
  const auto flying = inFlight_.find(uid);
  StoredMessage stored;
  stored.messageId = flying != inFlight_.end() ? flying->second : std::string();
  stored.entry = entry;
  stored.deviceRef = serverRef;
  if (flying != inFlight_.end()) inFlight_.erase(flying);
  if (validity != state_.uidValidity) return;  // the server changed meanwhile: fetched again
  state_.messages[uid] = stored;
  state_.highestUid = std::max(state_.highestUid, uid);
  SaveLocked();
}

void MailServerSystem::Remove(const std::string& serverRef, bool movedToDeletedItems) {
  {
    device::DeviceLockHold hold(lock_);
    removals_.push_back({serverRef, movedToDeletedItems});
  }
  if (imap_) imap_->Interrupt();
}

std::vector<std::pair<std::string, admin::ObjectId>> MailServerSystem::Known() {
  std::vector<std::pair<std::string, admin::ObjectId>> known;
  device::DeviceLockHold hold(lock_);
  for (const auto& [uid, message] : state_.messages) {
    if (message.entry != admin::kNoObject && !message.deviceRef.empty()) {
      known.emplace_back(message.deviceRef, message.entry);
    }
  }
  return known;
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

DWORD MailServerSystem::SyncThread(void* self) {
  ce::testing::SetCurrentThreadName("imap sync");
  static_cast<MailServerSystem*>(self)->RunSync();
  return 0;
}

bool MailServerSystem::ConnectAndSelect() {
  std::string error;
  if (!imap_->Connected() && imap_->Connect(&error) != ImapStatus::kOk) return false;
  std::uint32_t validity = 0;
  if (imap_->Select(kInbox, &validity) != ImapStatus::kOk) {
    imap_->Disconnect();
    return false;
  }
  device::DeviceLockHold hold(lock_);
  if (state_.uidValidity != validity) {
    if (state_.uidValidity != 0) {
      Log("the inbox's UIDVALIDITY changed from " + std::to_string(state_.uidValidity) + " to " +
          std::to_string(validity) + ": matching its messages again by Message-ID");
    }
    for (const auto& [uid, message] : state_.messages) {
      if (!message.messageId.empty() && message.entry != admin::kNoObject) {
        previous_[message.messageId] = message;
      }
    }
    const std::string stamp = state_.storeStamp;
    state_ = SyncState{};
    state_.storeStamp = stamp;
    state_.uidValidity = validity;
    inFlight_.clear();
    SaveLocked();
  }
  return true;
}

void MailServerSystem::RunSync() {
  lastMailAt_ = GetTickCount() - kStreamQuietMs;  // no stream yet: IDLE
  DWORD backoff = kReconnectFirst;
  bool lost = false;
  for (;;) {
    {
      device::DeviceLockHold hold(lock_);
      if (stop_) return;
    }
    if (!imap_->Connected()) {
      if (!ConnectAndSelect()) {
        if (!lost) Log("connection to the IMAP server lost; trying again");
        lost = true;
        WaitForSingleObject(wake_, backoff);
        backoff = std::min(kReconnectMax, backoff * 2);
        continue;
      }
      if (lost) Log("connection to the IMAP server restored");
      lost = false;
      backoff = kReconnectFirst;
    }
    imap_->TakeExistsSeen();
    const std::size_t before = delivered_;
    const bool connected = SyncRound();
    // A round that brought mail is followed by another at once: more is likely on its way.
    bool again = delivered_ != before;
    if (again) lastMailAt_ = GetTickCount();
    {
      device::DeviceLockHold hold(lock_);
      FlushLocked();
      again = again || more_ || !removals_.empty();
    }
    // Mail announced while this round ran is fetched now, not after the next IDLE.
    again = again || imap_->TakeExistsSeen();
    if (!connected || again) continue;
    if (GetTickCount() - lastMailAt_ < kStreamQuietMs) {
      PollWhileMailStreams();
    } else {
      imap_->Wait(settings_.idleSeconds, settings_.pollMilliseconds);
    }
  }
}

void MailServerSystem::PollWhileMailStreams() {
  // Returns for a round: new mail, a removal to carry, the stop, a lost connection, or the
  // quiet that ends the stream (that round finds nothing and the thread goes back to IDLE).
  while (GetTickCount() - lastMailAt_ < kStreamQuietMs) {
    WaitForSingleObject(wake_, kStreamPollMs);  // Close sets it
    {
      device::DeviceLockHold hold(lock_);
      if (stop_ || !removals_.empty()) return;
    }
    if (imap_->Noop() != ImapStatus::kOk || imap_->TakeExistsSeen()) return;
  }
}

bool MailServerSystem::SyncRound() {
  if (!CarryRemovals()) return false;
  std::vector<std::uint32_t> onServer;
  if (imap_->UidsAbove(0, &onServer) != ImapStatus::kOk) {
    imap_->Disconnect();
    return false;
  }
  // What the store holds and the server no longer has leaves the store.
  std::vector<std::string> gone;
  {
    device::DeviceLockHold hold(lock_);
    const std::set<std::uint32_t> present(onServer.begin(), onServer.end());
    bool changed = false;
    for (auto it = state_.messages.begin(); it != state_.messages.end();) {
      if (present.count(it->first) == 0) {
        if (it->second.entry != admin::kNoObject) gone.push_back(it->second.deviceRef);
        it = state_.messages.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    if (changed) SaveLocked();
  }
  for (const std::string& ref : gone) host_.removedOnServer(ref);
  return FetchNew(onServer);
}

bool MailServerSystem::CarryRemovals() {
  struct Target {
    std::string deviceRef;
    std::uint32_t uid = 0;
    std::string messageId;
    bool move = false;
  };
  std::vector<Target> targets;
  {
    device::DeviceLockHold hold(lock_);
    if (removals_.empty() || stop_) return true;
    for (const Removal& removal : removals_) {
      Target target{removal.deviceRef, 0, {}, removal.move};
      for (const auto& [known, message] : state_.messages) {
        if (message.deviceRef == removal.deviceRef) {
          target.uid = known;
          target.messageId = message.messageId;
        }
      }
      if (target.uid == 0) {
        // Not known under the inbox's current UIDs: never removed on a guess.
        Log("a removal of " + removal.deviceRef + " was not carried out: its UID is stale");
      }
      targets.push_back(target);
    }
  }
  std::vector<std::uint32_t> uids;
  for (const Target& target : targets) {
    if (target.uid != 0) uids.push_back(target.uid);
  }
  std::vector<MessageInfo> infos;
  ImapStatus status = imap_->Infos(uids, &infos);
  if (status == ImapStatus::kDisconnected) return false;
  std::map<std::uint32_t, std::string> onServer;
  for (const MessageInfo& info : infos) onServer[info.uid] = info.messageId;
  std::vector<std::uint32_t> toDelete, toMove;
  for (const Target& target : targets) {
    const auto found = onServer.find(target.uid);
    if (target.uid == 0 || found == onServer.end()) continue;  // gone already
    if (found->second != target.messageId) {
      Log("a removal of UID " + std::to_string(target.uid) +
          " was not carried out: the server's message there has another Message-ID");
      continue;
    }
    (target.move ? toMove : toDelete).push_back(target.uid);
  }
  if (status == ImapStatus::kOk) status = imap_->Delete(toDelete);
  if (status == ImapStatus::kOk) status = imap_->Move(toMove, settings_.deletedFolder);
  if (status == ImapStatus::kDisconnected) return false;
  if (status != ImapStatus::kOk) {
    Log("removing " + std::to_string(toDelete.size() + toMove.size()) +
        " messages on the server failed; they are tried again");
    return true;  // kept, tried at the next round
  }
  device::DeviceLockHold hold(lock_);
  for (const Target& target : targets) {
    if (target.uid != 0) state_.messages.erase(target.uid);
    for (auto it = removals_.begin(); it != removals_.end(); ++it) {
      if (it->deviceRef == target.deviceRef) {
        removals_.erase(it);
        break;
      }
    }
  }
  SaveLocked();
  return true;
}

bool MailServerSystem::FetchNew(const std::vector<std::uint32_t>& onServer) {
  constexpr std::size_t kBatch = 50;
  constexpr std::size_t kBatchBytes = 8u << 20;  // bounds the memory one fetch holds
  std::uint32_t validity = 0;
  std::vector<std::uint32_t> fresh;
  {
    device::DeviceLockHold hold(lock_);
    validity = state_.uidValidity;
    more_ = false;
    for (std::uint32_t uid : onServer) {
      if (fresh.size() == kBatch) {
        more_ = true;  // the rest at the next round, after any removals
        break;
      }
      if (uid > state_.highestUid && inFlight_.count(uid) == 0 && state_.messages.count(uid) == 0) {
        fresh.push_back(uid);
      }
    }
  }
  if (fresh.empty()) return true;
  std::vector<MessageInfo> infos;
  ImapStatus status = imap_->Infos(fresh, &infos);
  if (status == ImapStatus::kDisconnected) return false;
  if (status != ImapStatus::kOk) return true;
  std::vector<MessageInfo> wanted;
  {
    device::DeviceLockHold hold(lock_);
    for (const MessageInfo& info : infos) {
      if (!info.messageId.empty()) {
        const auto matched = previous_.find(info.messageId);
        if (matched != previous_.end()) {
          // In the store already, from before the UIDVALIDITY change.
          state_.messages[info.uid] = matched->second;
          state_.highestUid = std::max(state_.highestUid, info.uid);
          previous_.erase(matched);
          SaveLocked();
          continue;
        }
        bool copy = false;
        for (const auto& [known, message] : state_.messages) {
          copy = copy || (message.messageId == info.messageId &&
                          (message.entry == admin::kNoObject || admin::Exists(message.entry)));
        }
        for (const auto& [known, id] : inFlight_) copy = copy || id == info.messageId;
        for (const MessageInfo& earlier : wanted)
          copy = copy || earlier.messageId == info.messageId;
        if (copy) {
          Log("dropped a second copy of " + info.messageId + " (UID " + std::to_string(info.uid) +
              ")");
          state_.messages[info.uid] = StoredMessage{info.messageId, admin::kNoObject, {}};
          state_.highestUid = std::max(state_.highestUid, info.uid);
          SaveLocked();
          continue;
        }
      }
      wanted.push_back(info);
    }
  }
  // In UID order, in chunks of one kind (whole or partial) and bounded size.
  std::size_t next = 0;
  while (next < wanted.size()) {
    const bool partial = wanted[next].size > settings_.partialThreshold;
    std::vector<std::uint32_t> chunk;
    std::size_t bytes = 0;
    while (next < wanted.size() && (wanted[next].size > settings_.partialThreshold) == partial) {
      const std::size_t size = partial ? settings_.partialBytes : wanted[next].size;
      if (!chunk.empty() && bytes + size > kBatchBytes) break;
      chunk.push_back(wanted[next].uid);
      bytes += size;
      ++next;
    }
    std::map<std::uint32_t, std::string> texts;
    status = imap_->FetchMany(chunk, partial ? settings_.partialBytes : 0, &texts);
    if (status == ImapStatus::kDisconnected) return false;
    if (status != ImapStatus::kOk) continue;
    for (std::uint32_t uid : chunk) {
      const auto text = texts.find(uid);
      if (text == texts.end()) continue;  // gone meanwhile
      {
        device::DeviceLockHold hold(lock_);
        for (const MessageInfo& info : wanted) {
          if (info.uid == uid) inFlight_[uid] = info.messageId;
        }
      }
      host_.deliver(device::InboundMail{std::move(text->second), Ref(validity, uid), partial});
      ++delivered_;
    }
  }
  return true;
}

}  // namespace mailserver
