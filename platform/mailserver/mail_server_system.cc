#include "platform/mailserver/mail_server_system.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>

#include "platform/ce/testing.h"
#include "platform/device/non_delivery_report.h"

namespace mailserver {
namespace admin = mapi::admin;
namespace {

constexpr DWORD kReconnectFirst = 200;
constexpr DWORD kReconnectMax = 5000;
constexpr DWORD kSaveEveryMs = 200;
// Dovecot tells an IDLE of new mail only 500 ms after it came. While mail streams in, a NOOP
// this often sees it sooner; after this long without new mail the thread goes back to IDLE.
constexpr DWORD kStreamPollMs = 10;
constexpr DWORD kStreamQuietMs = 1000;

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

MailServerSystem::MailServerSystem(ServerSettings settings) : settings_(std::move(settings)) {
  if (settings_.address.empty()) settings_.address = settings_.user + "@localhost";
  inbox_.owner = service_.owner = this;
  inbox_.folder = kInboxFolder;
  service_.folder = settings_.serviceFolder;
  service_.refTag = kServiceRefTag;
  service_.toServiceFolder = true;
  service_.create = true;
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
  inbox_.imap = std::make_unique<ImapClient>(settings_, password_);
  service_.imap = std::make_unique<ImapClient>(settings_, password_);
  switch (inbox_.imap->Connect(error)) {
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
  if (!ConnectAndSelect(inbox_)) {
    *error = "cannot select the inbox of " + settings_.user;
    return kServerUnreachable;
  }
  for (Link* link : {&inbox_, &service_}) {
    link->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    link->thread = link->wake != nullptr
                       ? CreateThread(nullptr, 0, &MailServerSystem::SyncThread, link, 0, nullptr)
                       : nullptr;
    if (link->thread == nullptr) {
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
  for (Link* link : {&inbox_, &service_}) {
    if (link->thread != nullptr) {
      SetEvent(link->wake);
      link->imap->Interrupt();
      WaitForSingleObject(link->thread, INFINITE);
      CloseHandle(link->thread);
      link->thread = nullptr;
    }
    if (link->wake != nullptr) CloseHandle(link->wake);
    link->wake = nullptr;
  }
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
  inbox_.imap.reset();
  service_.imap.reset();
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
  Link* link = LinkOf(serverRef, &validity, &uid);
  if (link == nullptr) return std::nullopt;
  if (!fetcher_) fetcher_ = std::make_unique<ImapClient>(settings_, password_);
  std::string error;
  if (fetcher_->Connected() && fetcherFolder_ != link->folder) {
    fetcherFolder_.clear();
    if (fetcher_->Select(link->folder, &fetcherValidity_) != ImapStatus::kOk) {
      fetcher_->Disconnect();
    } else {
      fetcherFolder_ = link->folder;
    }
  }
  if (!fetcher_->Connected()) {
    fetcherFolder_.clear();
    if (fetcher_->Connect(&error) != ImapStatus::kOk ||
        fetcher_->Select(link->folder, &fetcherValidity_) != ImapStatus::kOk) {
      if (!fetchWarned_) Log("cannot fetch the rest of a message now: " + error);
      fetchWarned_ = true;  // once until a fetch works again
      fetcher_->Disconnect();
      return std::nullopt;
    }
    fetcherFolder_ = link->folder;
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

MailServerSystem::Link* MailServerSystem::LinkOf(const std::string& ref, std::uint32_t* validity,
                                                 std::uint32_t* uid) {
  const bool service = ref.rfind(kServiceRefTag, 0) == 0;
  const std::string rest = service ? ref.substr(std::strlen(kServiceRefTag)) : ref;
  if (!ParseRef(rest, validity, uid)) return nullptr;
  return service ? &service_ : &inbox_;
}

std::string MailServerSystem::RefOf(const Link& link, std::uint32_t validity,
                                    std::uint32_t uid) const {
  return link.refTag + std::to_string(validity) + ":" + std::to_string(uid);
}

void MailServerSystem::Stored(const std::string& serverRef, admin::ObjectId entry) {
  std::uint32_t validity = 0, uid = 0;
  Link* link = LinkOf(serverRef, &validity, &uid);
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
  Link* link = LinkOf(serverRef, &validity, &uid);
  if (link == nullptr) return;
  {
    device::DeviceLockHold hold(lock_);
    link->removals.push_back({serverRef, movedToDeletedItems});
  }
  if (link->imap) link->imap->Interrupt();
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
  if (service_.wake != nullptr) SetEvent(service_.wake);
  if (service_.imap) service_.imap->Interrupt();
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

DWORD MailServerSystem::SyncThread(void* link) {
  ce::testing::SetCurrentThreadName("imap sync");
  Link* self = static_cast<Link*>(link);
  self->owner->RunSync(*self);
  return 0;
}

bool MailServerSystem::ConnectAndSelect(Link& link) {
  std::string error;
  ImapClient& imap = *link.imap;
  if (!imap.Connected() && imap.Connect(&error) != ImapStatus::kOk) return false;
  std::uint32_t validity = 0;
  ImapStatus selected = imap.Select(link.folder, &validity);
  if (selected == ImapStatus::kFailed && link.create) {
    // Missing on the server: made there, so other clients can put mail into it.
    selected = imap.Select(link.folder, &validity, true);
    if (selected == ImapStatus::kOk) Log("made the folder \"" + link.folder + "\" on the server");
  }
  if (selected != ImapStatus::kOk) {
    imap.Disconnect();
    return false;
  }
  device::DeviceLockHold hold(lock_);
  FolderState& folder = StateLocked(link);
  if (folder.uidValidity != validity) {
    if (folder.uidValidity != 0) {
      Log("the UIDVALIDITY of \"" + link.folder + "\" changed from " +
          std::to_string(folder.uidValidity) + " to " + std::to_string(validity) +
          ": matching its messages again by Message-ID");
    }
    for (const auto& [uid, message] : folder.messages) {
      if (!message.messageId.empty() && message.entry != admin::kNoObject) {
        link.previous[message.messageId] = message;
      }
    }
    folder = FolderState{};
    folder.uidValidity = validity;
    SaveLocked();
  }
  return true;
}

void MailServerSystem::RunSync(Link& link) {
  link.lastMailAt = GetTickCount() - kStreamQuietMs;  // no stream yet: IDLE
  DWORD backoff = kReconnectFirst;
  ImapClient& imap = *link.imap;
  for (;;) {
    bool enabled = false;
    {
      device::DeviceLockHold hold(lock_);
      if (stop_) return;
      enabled = link.enabled;
    }
    if (!enabled) {
      // Not synchronised now: nothing is fetched or removed until the flag is set again.
      imap.Disconnect();
      WaitForSingleObject(link.wake, INFINITE);
      continue;
    }
    if (!imap.Connected()) {
      if (!ConnectAndSelect(link)) {
        if (!link.lost) Log("connection to the IMAP server lost; trying again");
        link.lost = true;
        WaitForSingleObject(link.wake, backoff);
        backoff = std::min(kReconnectMax, backoff * 2);
        continue;
      }
      if (link.lost) Log("connection to the IMAP server restored");
      link.lost = false;
      backoff = kReconnectFirst;
    }
    imap.TakeExistsSeen();
    const std::size_t before = link.delivered;
    const bool connected = SyncRound(link);
    // A round that brought mail is followed by another at once: more is likely on its way.
    bool again = link.delivered != before;
    if (again) link.lastMailAt = GetTickCount();
    {
      device::DeviceLockHold hold(lock_);
      FlushLocked();
      again = again || link.more || !link.removals.empty();
    }
    // Mail announced while this round ran is fetched now, not after the next IDLE.
    again = again || imap.TakeExistsSeen();
    if (!connected || again) continue;
    if (GetTickCount() - link.lastMailAt < kStreamQuietMs) {
      PollWhileMailStreams(link);
    } else {
      imap.Wait(settings_.idleSeconds, settings_.pollMilliseconds);
    }
  }
}

void MailServerSystem::PollWhileMailStreams(Link& link) {
  // Returns for a round: new mail, a removal to carry, the stop, a lost connection, or the
  // quiet that ends the stream (that round finds nothing and the thread goes back to IDLE).
  while (GetTickCount() - link.lastMailAt < kStreamQuietMs) {
    WaitForSingleObject(link.wake, kStreamPollMs);  // Close sets it
    {
      device::DeviceLockHold hold(lock_);
      if (stop_ || !link.enabled || !link.removals.empty()) return;
    }
    if (link.imap->Noop() != ImapStatus::kOk || link.imap->TakeExistsSeen()) return;
  }
}

bool MailServerSystem::SyncRound(Link& link) {
  if (!CarryRemovals(link)) return false;
  std::vector<std::uint32_t> onServer;
  if (link.imap->UidsAbove(0, &onServer) != ImapStatus::kOk) {
    link.imap->Disconnect();
    return false;
  }
  // What the store holds and the server no longer has leaves the store.
  std::vector<std::string> gone;
  {
    device::DeviceLockHold hold(lock_);
    FolderState& folder = StateLocked(link);
    const std::set<std::uint32_t> present(onServer.begin(), onServer.end());
    bool changed = false;
    for (auto it = folder.messages.begin(); it != folder.messages.end();) {
      if (present.count(it->first) == 0) {
        if (it->second.entry != admin::kNoObject) gone.push_back(it->second.deviceRef);
        it = folder.messages.erase(it);
        changed = true;
      } else {
        ++it;
      }
    }
    if (changed) SaveLocked();
  }
  for (const std::string& ref : gone) host_.removedOnServer(ref);
  return FetchNew(link, onServer);
}

bool MailServerSystem::CarryRemovals(Link& link) {
  struct Target {
    std::string deviceRef;
    std::uint32_t uid = 0;
    std::string messageId;
    bool move = false;
  };
  std::vector<Target> targets;
  {
    device::DeviceLockHold hold(lock_);
    if (link.removals.empty() || stop_) return true;
    for (const Removal& removal : link.removals) {
      Target target{removal.deviceRef, 0, {}, removal.move};
      for (const auto& [known, message] : StateLocked(link).messages) {
        if (message.deviceRef == removal.deviceRef) {
          target.uid = known;
          target.messageId = message.messageId;
        }
      }
      if (target.uid == 0) {
        // Not known under the folder's current UIDs: never removed on a guess.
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
  ImapClient& imap = *link.imap;
  ImapStatus status = imap.Infos(uids, &infos);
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
  if (status == ImapStatus::kOk) status = imap.Delete(toDelete);
  if (status == ImapStatus::kOk) status = imap.Move(toMove, settings_.deletedFolder);
  if (status == ImapStatus::kDisconnected) return false;
  if (status != ImapStatus::kOk) {
    Log("removing " + std::to_string(toDelete.size() + toMove.size()) +
        " messages on the server failed; they are tried again");
    return true;  // kept, tried at the next round
  }
  device::DeviceLockHold hold(lock_);
  for (const Target& target : targets) {
    if (target.uid != 0) StateLocked(link).messages.erase(target.uid);
    for (auto it = link.removals.begin(); it != link.removals.end(); ++it) {
      if (it->deviceRef == target.deviceRef) {
        link.removals.erase(it);
        break;
      }
    }
  }
  SaveLocked();
  return true;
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

bool MailServerSystem::FetchNew(Link& link, const std::vector<std::uint32_t>& onServer) {
  constexpr std::size_t kBatch = 50;
  constexpr std::size_t kBatchBytes = 8u << 20;  // bounds the memory one fetch holds
  std::uint32_t validity = 0;
  std::vector<std::uint32_t> fresh;
  {
    // New is whatever the state does not name, not only what lies above the highest UID: a
    // message handed over and never stored (dropped with the device's queue when it stopped)
    // lies below it and is fetched again.
    device::DeviceLockHold hold(lock_);
    const FolderState& folder = StateLocked(link);
    validity = folder.uidValidity;
    link.more = false;
    for (std::uint32_t uid : onServer) {
      if (fresh.size() == kBatch) {
        link.more = true;  // the rest at the next round, after any removals
        break;
      }
      if (folder.messages.count(uid) == 0) fresh.push_back(uid);
    }
  }
  if (fresh.empty()) return true;
  ImapClient& imap = *link.imap;
  std::vector<MessageInfo> infos;
  ImapStatus status = imap.Infos(fresh, &infos);
  if (status == ImapStatus::kDisconnected) return false;
  if (status != ImapStatus::kOk) return true;
  std::vector<MessageInfo> wanted;
  {
    device::DeviceLockHold hold(lock_);
    FolderState& folder = StateLocked(link);
    for (const MessageInfo& info : infos) {
      if (!info.messageId.empty()) {
        const auto matched = link.previous.find(info.messageId);
        if (matched != link.previous.end()) {
          // In the store already, from before the UIDVALIDITY change.
          folder.messages[info.uid] = matched->second;
          folder.highestUid = std::max(folder.highestUid, info.uid);
          link.previous.erase(matched);
          SaveLocked();
          continue;
        }
        bool copy = IsCopyLocked(info.messageId);
        for (const MessageInfo& earlier : wanted) {
          copy = copy || earlier.messageId == info.messageId;
        }
        if (copy) {
          // SMTP delivers at least once. The copy goes from the server too, by the same road
          // as a removal from the store: its Message-ID is checked at its UID first.
          const std::string ref = RefOf(link, validity, info.uid);
          Log("dropped a second copy of " + info.messageId + " (UID " + std::to_string(info.uid) +
              " in \"" + link.folder + "\"); it is removed on the server");
          folder.messages[info.uid] = StoredMessage{info.messageId, admin::kNoObject, ref};
          folder.highestUid = std::max(folder.highestUid, info.uid);
          link.removals.push_back({ref, false});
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
    status = imap.FetchMany(chunk, partial ? settings_.partialBytes : 0, &texts);
    if (status == ImapStatus::kDisconnected) return false;
    if (status != ImapStatus::kOk) continue;
    {
      // Named in the file before the device has them: a process that ends from here on
      // leaves a state that says so, and the next one does not fetch them again, so no
      // listener is handed a message twice. (A clean Close forgets those never stored.)
      device::DeviceLockHold hold(lock_);
      FolderState& folder = StateLocked(link);
      for (const MessageInfo& info : wanted) {
        if (texts.count(info.uid) == 0) continue;
        folder.messages[info.uid] =
            StoredMessage{info.messageId, admin::kNoObject, RefOf(link, validity, info.uid), true};
        folder.highestUid = std::max(folder.highestUid, info.uid);
      }
      dirty_ = true;
      FlushLocked();
    }
    for (std::uint32_t uid : chunk) {
      const auto text = texts.find(uid);
      if (text == texts.end()) continue;  // gone meanwhile
      device::InboundMail mail{std::move(text->second), RefOf(link, validity, uid), partial};
      mail.serviceFolder = link.toServiceFolder;
      host_.deliver(std::move(mail));
      ++link.delivered;
    }
  }
  return true;
}

}  // namespace mailserver
