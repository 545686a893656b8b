#include "platform/mailserver/server_link.h"

#include <algorithm>
#include <set>

#include "platform/ce/testing.h"
#include "platform/mailserver/mail_server_system.h"

namespace mailserver {
namespace admin = mapi::admin;
namespace {

constexpr DWORD kReconnectFirst = 200;
constexpr DWORD kReconnectMax = 5000;
// Dovecot tells an IDLE of new mail only 500 ms after it came. While mail streams in, a NOOP
// this often sees it sooner; after this long without new mail the thread goes back to IDLE.
constexpr DWORD kStreamPollMs = 10;
constexpr DWORD kStreamQuietMs = 1000;

}  // namespace

std::uint32_t NextRemovalWait(std::uint32_t previous, const ServerSettings& settings) {
  if (previous == 0) return std::min(settings.removalRetryFirstMs, settings.removalRetryMostMs);
  return previous >= settings.removalRetryMostMs / 2 ? settings.removalRetryMostMs : previous * 2;
}

ServerLink::ServerLink(MailServerSystem& owner, std::string folder, std::string refTag,
                       bool toServiceFolder, bool create)
    : owner_(owner),
      folder_(std::move(folder)),
      refTag_(std::move(refTag)),
      toServiceFolder_(toServiceFolder),
      create_(create) {}

bool ServerLink::Start() {
  wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  thread_ =
      wake_ != nullptr ? CreateThread(nullptr, 0, &ServerLink::Thread, this, 0, nullptr) : nullptr;
  return thread_ != nullptr;
}

void ServerLink::Stop() {
  if (thread_ != nullptr) {
    SetEvent(wake_);
    imap_->Interrupt();
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    thread_ = nullptr;
  }
  if (wake_ != nullptr) CloseHandle(wake_);
  wake_ = nullptr;
}

void ServerLink::Wake() {
  if (wake_ != nullptr) SetEvent(wake_);
  if (imap_) imap_->Interrupt();
}

DWORD ServerLink::RemovalWaitLeft() const {
  if (removalWait_ == 0) return 0;
  const DWORD waited = GetTickCount() - removalRefusedAt_;
  return waited < removalWait_ ? removalWait_ - waited : 0;
}

bool ServerLink::RemovalsDueLocked() {
  return !owner_.StateLocked(*this).removals.empty() && RemovalWaitLeft() == 0;
}

bool ServerLink::IsStaleLocked(const PendingRemoval& removal) {
  std::uint32_t validity = 0, uid = 0;
  owner_.LinkOf(removal.deviceRef, &validity, &uid);
  return !removal.messageId.empty() && validity != owner_.StateLocked(*this).uidValidity;
}

DWORD ServerLink::Thread(void* link) {
  ce::testing::SetCurrentThreadName("imap sync");
  static_cast<ServerLink*>(link)->Run();
  return 0;
}

bool ServerLink::ConnectAndSelect() {
  std::string error;
  ImapClient& imap = *imap_;
  if (!imap.Connected() && imap.Connect(&error) != ImapStatus::kOk) return false;
  std::uint32_t validity = 0;
  ImapStatus selected = imap.Select(folder_, &validity);
  if (selected == ImapStatus::kFailed && create_) {
    // Missing on the server: made there, so other clients can put mail into it.
    selected = imap.Select(folder_, &validity, true);
    if (selected == ImapStatus::kOk)
      owner_.Log("made the folder \"" + folder_ + "\" on the server");
  }
  if (selected != ImapStatus::kOk) {
    imap.Disconnect();
    return false;
  }
  listed_ = false;
  device::DeviceLockHold hold(owner_.lock_);
  FolderState& folder = owner_.StateLocked(*this);
  if (folder.uidValidity != validity) {
    if (folder.uidValidity != 0) {
      owner_.Log("the UIDVALIDITY of \"" + folder_ + "\" changed from " +
                 std::to_string(folder.uidValidity) + " to " + std::to_string(validity) +
                 ": matching its messages again by Message-ID");
    }
    for (const auto& [uid, message] : folder.messages) {
      if (!message.messageId.empty() && message.entry != admin::kNoObject) {
        previous[message.messageId] = message;
      }
    }
    // Removals not carried out yet stay: they are matched again by Message-ID.
    std::vector<PendingRemoval> removals = std::move(folder.removals);
    folder = FolderState{};
    folder.uidValidity = validity;
    folder.removals = std::move(removals);
    owner_.SaveLocked();
  }
  return true;
}

void ServerLink::Run() {
  lastMailAt_ = GetTickCount() - kStreamQuietMs;  // no stream yet: IDLE
  DWORD backoff = kReconnectFirst;
  ImapClient& imap = *imap_;
  for (;;) {
    bool on = false;
    {
      device::DeviceLockHold hold(owner_.lock_);
      if (owner_.stop_) return;
      on = enabled;
    }
    if (!on) {
      // Not synchronised now: nothing is fetched or removed until the flag is set again.
      imap.Disconnect();
      WaitForSingleObject(wake_, INFINITE);
      continue;
    }
    if (!imap.Connected()) {
      if (!ConnectAndSelect()) {
        if (!lost_) owner_.Log("connection to the IMAP server lost; trying again");
        lost_ = true;
        WaitForSingleObject(wake_, backoff);
        backoff = std::min(kReconnectMax, backoff * 2);
        continue;
      }
      if (lost_) owner_.Log("connection to the IMAP server restored");
      lost_ = false;
      backoff = kReconnectFirst;
    }
    imap.TakeExistsSeen();
    const std::size_t before = delivered_;
    const bool connected = SyncRound();
    // A round that brought mail is followed by another at once: more is likely on its way.
    bool again = delivered_ != before;
    if (again) lastMailAt_ = GetTickCount();
    {
      device::DeviceLockHold hold(owner_.lock_);
      owner_.FlushLocked();
      again = again || more || RemovalsDueLocked();
    }
    // Mail announced while this round ran is fetched now, not after the next IDLE.
    again = again || imap.TakeExistsSeen();
    if (!connected || again) continue;
    if (GetTickCount() - lastMailAt_ < kStreamQuietMs) {
      PollWhileMailStreams();
    } else {
      // Refused removals are tried again when their wait ends, not only after the IDLE.
      std::uint32_t seconds = owner_.settings_.idleSeconds;
      if (const DWORD left = RemovalWaitLeft(); left != 0) {
        seconds = std::max<std::uint32_t>(1, std::min<std::uint32_t>(seconds, (left + 999) / 1000));
      }
      imap.Wait(seconds, owner_.settings_.pollMilliseconds);
    }
  }
}

void ServerLink::PollWhileMailStreams() {
  // Returns for a round: new mail, a removal to carry, the stop, a lost connection, or the
  // quiet that ends the stream (that round finds nothing and the thread goes back to IDLE).
  while (GetTickCount() - lastMailAt_ < kStreamQuietMs) {
    WaitForSingleObject(wake_, kStreamPollMs);  // Close sets it
    {
      device::DeviceLockHold hold(owner_.lock_);
      if (owner_.stop_ || !enabled || RemovalsDueLocked()) return;
    }
    if (imap_->Noop() != ImapStatus::kOk || imap_->TakeExistsSeen()) return;
  }
}

bool ServerLink::SyncRound() {
  if (!CarryRemovals()) return false;
  std::vector<std::uint32_t> onServer;
  if (imap_->UidsAbove(0, &onServer) != ImapStatus::kOk) {
    imap_->Disconnect();
    return false;
  }
  // What the store holds and the server no longer has leaves the store.
  std::vector<std::string> gone;
  {
    device::DeviceLockHold hold(owner_.lock_);
    FolderState& folder = owner_.StateLocked(*this);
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
    if (changed) owner_.SaveLocked();
  }
  for (const std::string& ref : gone) owner_.host_.removedOnServer(ref);
  return FetchNew(onServer);
}

bool ServerLink::CarryRemovals() {
  struct Target {
    std::string deviceRef;
    std::uint32_t uid = 0;
    std::string messageId;
    bool move = false;
  };
  std::vector<Target> targets;
  {
    device::DeviceLockHold hold(owner_.lock_);
    const FolderState& folder = owner_.StateLocked(*this);
    // After a refusal all wait, those made meanwhile too: they go in the same commands.
    if (folder.removals.empty() || owner_.stop_ || RemovalWaitLeft() != 0) return true;
    for (const PendingRemoval& removal : folder.removals) {
      Target target{removal.deviceRef, 0, removal.messageId, removal.move};
      for (const auto& [known, message] : folder.messages) {
        if (message.deviceRef == removal.deviceRef) {
          target.uid = known;
          if (target.messageId.empty()) target.messageId = message.messageId;
        }
      }
      if (target.uid == 0 && IsStaleLocked(removal) && !listed_) {
        continue;  // waits until the folder is listed, where it is matched by Message-ID
      }
      if (target.uid == 0) {
        // Not known under the folder's current UIDs: never removed on a guess.
        owner_.Log("a removal of " + removal.deviceRef + " was not carried out: its UID is stale");
      }
      targets.push_back(target);
    }
  }
  std::vector<std::uint32_t> uids;
  for (const Target& target : targets) {
    if (target.uid != 0) uids.push_back(target.uid);
  }
  std::vector<MessageInfo> infos;
  ImapClient& imap = *imap_;
  ImapStatus status = imap.Infos(uids, &infos);
  if (status == ImapStatus::kDisconnected) return false;
  std::map<std::uint32_t, std::string> onServer;
  for (const MessageInfo& info : infos) onServer[info.uid] = info.messageId;
  std::vector<std::uint32_t> toDelete, toMove;
  for (const Target& target : targets) {
    const auto found = onServer.find(target.uid);
    if (target.uid == 0 || found == onServer.end()) continue;  // gone already
    if (found->second != target.messageId) {
      owner_.Log("a removal of UID " + std::to_string(target.uid) +
                 " was not carried out: the server's message there has another Message-ID");
      continue;
    }
    (target.move ? toMove : toDelete).push_back(target.uid);
  }
  if (status == ImapStatus::kOk) status = imap.Delete(toDelete);
  if (status == ImapStatus::kOk) status = imap.Move(toMove, owner_.settings_.deletedFolder);
  // A server may also answer OK and keep a message it was told to remove (Dovecot does where
  // the user may not remove it): dropped from the state, it would be fetched again as new.
  std::set<std::uint32_t> kept;
  if (status == ImapStatus::kOk && (!toDelete.empty() || !toMove.empty())) {
    std::vector<std::uint32_t> removed = toDelete;
    removed.insert(removed.end(), toMove.begin(), toMove.end());
    std::vector<MessageInfo> still;
    status = imap.Infos(removed, &still);
    for (const MessageInfo& info : still) kept.insert(info.uid);
  }
  if (status == ImapStatus::kDisconnected) return false;
  if (status != ImapStatus::kOk || !kept.empty()) {
    // Kept, and tried again after a wait that grows while the server goes on refusing.
    removalWait_ = NextRemovalWait(removalWait_, owner_.settings_);
    removalRefusedAt_ = GetTickCount();
    const std::size_t refused =
        status != ImapStatus::kOk ? toDelete.size() + toMove.size() : kept.size();
    owner_.Log("removing " + std::to_string(refused) +
               " messages on the server was refused; they are tried again in " +
               std::to_string(removalWait_) + " ms");
    if (status != ImapStatus::kOk) return true;
  } else {
    removalWait_ = 0;
  }
  device::DeviceLockHold hold(owner_.lock_);
  for (const Target& target : targets) {
    if (kept.count(target.uid) != 0) continue;
    if (target.uid != 0) owner_.StateLocked(*this).messages.erase(target.uid);
    std::vector<PendingRemoval>& removals = owner_.StateLocked(*this).removals;
    for (auto it = removals.begin(); it != removals.end(); ++it) {
      if (it->deviceRef == target.deviceRef) {
        removals.erase(it);
        break;
      }
    }
  }
  owner_.SaveLocked();
  return true;
}

bool ServerLink::FetchNew(const std::vector<std::uint32_t>& onServer) {
  constexpr std::size_t kBatch = 50;
  constexpr std::size_t kBatchBytes = 8u << 20;  // bounds the memory one fetch holds
  std::uint32_t validity = 0;
  std::vector<std::uint32_t> fresh;
  {
    // New is whatever the state does not name, not only what lies above the highest UID: a
    // message handed over and never stored (dropped with the device's queue when it stopped)
    // lies below it and is fetched again.
    device::DeviceLockHold hold(owner_.lock_);
    const FolderState& folder = owner_.StateLocked(*this);
    validity = folder.uidValidity;
    more = false;
    for (std::uint32_t uid : onServer) {
      if (fresh.size() == kBatch) {
        more = true;  // the rest at the next round, after any removals
        break;
      }
      if (folder.messages.count(uid) == 0) fresh.push_back(uid);
    }
  }
  if (fresh.empty()) {
    listed_ = !more;
    return true;
  }
  ImapClient& imap = *imap_;
  std::vector<MessageInfo> infos;
  ImapStatus status = imap.Infos(fresh, &infos);
  if (status == ImapStatus::kDisconnected) return false;
  if (status != ImapStatus::kOk) return true;
  std::vector<MessageInfo> wanted;
  {
    device::DeviceLockHold hold(owner_.lock_);
    FolderState& folder = owner_.StateLocked(*this);
    for (const MessageInfo& info : infos) {
      if (!info.messageId.empty()) {
        const auto matched = previous.find(info.messageId);
        if (matched != previous.end()) {
          // In the store already, from before the UIDVALIDITY change.
          folder.messages[info.uid] = matched->second;
          folder.highestUid = std::max(folder.highestUid, info.uid);
          previous.erase(matched);
          owner_.SaveLocked();
          continue;
        }
        const auto removed =
            std::find_if(folder.removals.begin(), folder.removals.end(), [&](const auto& removal) {
              return removal.messageId == info.messageId && IsStaleLocked(removal);
            });
        if (removed != folder.removals.end()) {
          // Removed from the store before the UIDVALIDITY change: not handed over again, and
          // its removal now has the UID to check and remove.
          folder.messages[info.uid] =
              StoredMessage{info.messageId, admin::kNoObject, removed->deviceRef};
          folder.highestUid = std::max(folder.highestUid, info.uid);
          owner_.SaveLocked();
          continue;
        }
        bool copy = owner_.IsCopyLocked(info.messageId);
        for (const MessageInfo& earlier : wanted) {
          copy = copy || earlier.messageId == info.messageId;
        }
        if (copy) {
          // SMTP delivers at least once. The copy goes from the server too, by the same road
          // as a removal from the store: its Message-ID is checked at its UID first.
          const std::string ref = owner_.RefOf(*this, validity, info.uid);
          owner_.Log("dropped a second copy of " + info.messageId + " (UID " +
                     std::to_string(info.uid) + " in \"" + folder_ +
                     "\"); it is removed on the server");
          folder.messages[info.uid] = StoredMessage{info.messageId, admin::kNoObject, ref};
          folder.highestUid = std::max(folder.highestUid, info.uid);
          folder.removals.push_back({ref, info.messageId, false});
          owner_.SaveLocked();
          continue;
        }
      }
      wanted.push_back(info);
    }
  }
  // In UID order, in chunks of one kind (whole or partial) and bounded size.
  std::size_t next = 0;
  while (next < wanted.size()) {
    const bool partial = wanted[next].size > owner_.settings_.partialThreshold;
    std::vector<std::uint32_t> chunk;
    std::size_t bytes = 0;
    while (next < wanted.size() &&
           (wanted[next].size > owner_.settings_.partialThreshold) == partial) {
      const std::size_t size = partial ? owner_.settings_.partialBytes : wanted[next].size;
      if (!chunk.empty() && bytes + size > kBatchBytes) break;
      chunk.push_back(wanted[next].uid);
      bytes += size;
      ++next;
    }
    std::map<std::uint32_t, std::string> texts;
    status = imap.FetchMany(chunk, partial ? owner_.settings_.partialBytes : 0, &texts);
    if (status == ImapStatus::kDisconnected) return false;
    if (status != ImapStatus::kOk) continue;
    {
      // Named in the file before the device has them: a process that ends from here on
      // leaves a state that says so, and the next one does not fetch them again, so no
      // listener is handed a message twice. (A clean Close forgets those never stored.)
      device::DeviceLockHold hold(owner_.lock_);
      FolderState& folder = owner_.StateLocked(*this);
      for (const MessageInfo& info : wanted) {
        if (texts.count(info.uid) == 0) continue;
        folder.messages[info.uid] = StoredMessage{info.messageId, admin::kNoObject,
                                                  owner_.RefOf(*this, validity, info.uid), true};
        folder.highestUid = std::max(folder.highestUid, info.uid);
      }
      owner_.dirty_ = true;
      owner_.FlushLocked();
    }
    for (std::uint32_t uid : chunk) {
      const auto text = texts.find(uid);
      if (text == texts.end()) continue;  // gone meanwhile
      device::InboundMail mail{std::move(text->second), owner_.RefOf(*this, validity, uid),
                               partial};
      mail.serviceFolder = toServiceFolder_;
      owner_.host_.deliver(std::move(mail));
      ++delivered_;
    }
  }
  listed_ = !more;
  return true;
}

}  // namespace mailserver
