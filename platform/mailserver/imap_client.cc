/*
 * Drives one libetpan session through connect, STARTTLS, certificate check and login, then runs
 * UID commands on the folder that Select opened. Check sorts the result codes of commands and
 * drops the session when the connection is unusable; later commands then answer kDisconnected
 * until Connect makes a new one. Single-message calls build on the list versions, which share
 * UidFetch. Wait and Interrupt meet through two flags under idleLock_, while the session itself is
 * not locked and belongs to one thread.
 */
#include "platform/mailserver/imap_client.h"

#include <libetpan/libetpan.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "platform/ce/kernel.h"
#include "platform/mailserver/certificate_check.h"

namespace mailserver {
namespace {

struct SetFree {
  void operator()(mailimap_set* set) const { mailimap_set_free(set); }
};
using SetHolder = std::unique_ptr<mailimap_set, SetFree>;

// Adds the UIDs one by one, without joining neighbours into ranges. The caller owns the set;
// callers return early on an empty list, because IMAP has no way to write an empty set.
mailimap_set* SetOf(const std::vector<std::uint32_t>& uids) {
  mailimap_set* set = mailimap_set_new_empty();
  for (std::uint32_t uid : uids) mailimap_set_add_single(set, uid);
  return set;
}

struct FetchListFree {
  void operator()(clist* list) const { mailimap_fetch_list_free(list); }
};
using FetchList = std::unique_ptr<clist, FetchListFree>;

// Calls visit with each static item (uid, size, body section...) of one fetched message.
template <class Visit>
void ForEachStaticItem(const mailimap_msg_att* att, Visit visit) {
  // Dynamic items, which carry flags, are skipped: their half of the att_data union has another
  // type.
  for (clistiter* i = clist_begin(att->att_list); i != nullptr; i = clist_next(i)) {
    auto* item = static_cast<mailimap_msg_att_item*>(clist_content(i));
    if (item->att_type == MAILIMAP_MSG_ATT_ITEM_STATIC) visit(*item->att_data.att_static);
  }
}

struct SearchResultFree {
  void operator()(clist* list) const { mailimap_search_result_free(list); }
};

// Reads the capability list libetpan keeps with the session, so it sends nothing; with no list
// yet, the answer is false. AUTH entries are another cap_type and are passed over, and names
// compare without case, as IMAP requires.
bool HasCapability(mailimap* imap, const char* name) {
  if (imap->imap_connection_info == nullptr ||
      imap->imap_connection_info->imap_capability == nullptr) {
    return false;
  }
  clist* caps = imap->imap_connection_info->imap_capability->cap_list;
  for (clistiter* it = clist_begin(caps); it != nullptr; it = clist_next(it)) {
    const auto* cap = static_cast<struct mailimap_capability*>(clist_content(it));
    if (cap->cap_type == MAILIMAP_CAPABILITY_NAME && cap->cap_data.cap_name != nullptr &&
        strcasecmp(cap->cap_data.cap_name, name) == 0) {
      return true;
    }
  }
  return false;
}

// The Message-ID from a "Message-ID: <x>" header section (folded or not).
std::string MessageIdFrom(const char* text, std::size_t length) {
  const std::string header(text, length);
  const std::size_t open = header.find('<');
  // A missing '<' is carried on as npos, so one test below covers both brackets. For "Message-ID:
  // <a@b>" open is 12 and close is 16, which gives the 5 characters "<a@b>"; a fold before the '<'
  // only shifts both.
  const std::size_t close = open == std::string::npos ? open : header.find('>', open);
  if (close == std::string::npos) return {};
  return header.substr(open, close - open + 1);
}

}  // namespace

ImapClient::ImapClient(ServerSettings settings, std::string password)
    : settings_(std::move(settings)), password_(std::move(password)) {}

ImapClient::~ImapClient() {
  Disconnect();
}

// May be called at any stage of a session and again after it, since a null imap_ returns at once.
// It frees the session, so no pointer into imap_ may be used afterwards.
void ImapClient::Disconnect() {
  if (imap_ == nullptr) return;
  {
    // Cleared before the stream goes away: Interrupt tests idling_ under this lock before it looks
    // at imap_, so from here on it leaves the session alone.
    device::DeviceLockHold hold(idleLock_);
    idling_ = false;
  }
  if (imap_->imap_stream != nullptr) {
    mailstream_unsetup_idle(imap_->imap_stream);
    mailimap_logout(imap_);
  }
  mailimap_free(imap_);
  imap_ = nullptr;
}

// Turns a libetpan code into a status. After kDisconnected imap_ is null, so callers must return
// without touching it; after kFailed, such as a NO from the server, the session can take the next
// command.
ImapStatus ImapClient::Check(int code) {
  // The two extra success codes come from connecting, where the greeting also says whether the
  // session is already authenticated.
  if (code == MAILIMAP_NO_ERROR || code == MAILIMAP_NO_ERROR_AUTHENTICATED ||
      code == MAILIMAP_NO_ERROR_NON_AUTHENTICATED) {
    return ImapStatus::kOk;
  }
  // A parse or memory error also ends the session: part of an answer may be left unread, and the
  // next command would take it for its own.
  if (code == MAILIMAP_ERROR_STREAM || code == MAILIMAP_ERROR_PARSE ||
      code == MAILIMAP_ERROR_MEMORY || code == MAILIMAP_ERROR_FATAL) {
    Disconnect();
    return ImapStatus::kDisconnected;
  }
  return ImapStatus::kFailed;
}

ImapStatus ImapClient::Connect(std::string* error) {
  // An existing session is taken as it is, without asking the server; a dead one shows at the next
  // command.
  if (imap_ != nullptr) return ImapStatus::kOk;
  imap_ = mailimap_new(0, nullptr);
  if (imap_ == nullptr) {
    *error = "out of memory for an IMAP session";
    return ImapStatus::kDisconnected;
  }
  // Set before connecting, so that the limit covers the connection attempt too.
  mailimap_set_timeout(imap_, settings_.networkTimeoutSeconds);
  const std::string where = settings_.host + ":" + std::to_string(settings_.imapPort);
  int r = mailimap_socket_connect(imap_, settings_.host.c_str(), settings_.imapPort);
  if (Check(r) != ImapStatus::kOk) {
    *error = "cannot reach the IMAP server at " + where;
    // Check may have freed the session already, in which case this does nothing; it is needed for
    // the codes Check reports as kFailed.
    Disconnect();
    return ImapStatus::kDisconnected;
  }
  r = mailimap_socket_starttls(imap_);
  if (r != MAILIMAP_NO_ERROR) {
    *error = "STARTTLS with the IMAP server at " + where + " failed";
    Disconnect();
    return ImapStatus::kDisconnected;
  }
  // Must stay between STARTTLS and the login: the certificate exists only after the first, and the
  // second sends the password.
  if (!VerifyServerCertificate(imap_->imap_stream, settings_.caFile, settings_.host, error)) {
    *error = "IMAP server at " + where + ": " + *error;
    Disconnect();
    return ImapStatus::kLoginFailed;
  }
  r = mailimap_login(imap_, settings_.user.c_str(), password_.c_str());
  if (r != MAILIMAP_NO_ERROR) {
    // A refusal is kept apart from a broken connection, because trying again helps only with the
    // latter.
    const bool refused = r == MAILIMAP_ERROR_LOGIN;
    *error = refused ? "the IMAP server at " + where + " refused the login of " + settings_.user
                     : "the login at the IMAP server at " + where + " failed";
    Disconnect();
    return refused ? ImapStatus::kLoginFailed : ImapStatus::kDisconnected;
  }
  mailimap_capability_data* caps = nullptr;
  // Asked after the login, as a server may offer more to a logged-in user. The returned data is
  // not used here and is freed at once.
  if (mailimap_capability(imap_, &caps) == MAILIMAP_NO_ERROR) mailimap_capability_data_free(caps);
  hasIdle_ = mailimap_has_idle(imap_) != 0;
  hasMove_ = HasCapability(imap_, "MOVE");
  // Without the local means to interrupt an idle wait, IDLE is given up and Wait polls with NOOP
  // instead.
  if (mailstream_setup_idle(imap_->imap_stream) != 0) hasIdle_ = false;
  return ImapStatus::kOk;
}

// True means only that the connection survived. A name the server will not create also gives true,
// and the SELECT, COPY or MOVE that follows reports it.
bool ImapClient::EnsureFolder(const std::string& folder) {
  const int r = mailimap_create(imap_, folder.c_str());
  // An existing folder answers NO, which is as good.
  return Check(r) != ImapStatus::kDisconnected;
}

ImapStatus ImapClient::Select(const std::string& folder, std::uint32_t* uidValidity, bool create) {
  if (imap_ == nullptr) return ImapStatus::kDisconnected;
  if (create && !EnsureFolder(folder)) return ImapStatus::kDisconnected;
  const ImapStatus status = Check(mailimap_select(imap_, folder.c_str()));
  // *uidValidity is left untouched on failure.
  if (status != ImapStatus::kOk) return status;
  *uidValidity =
      imap_->imap_selection_info != nullptr ? imap_->imap_selection_info->sel_uidvalidity : 0;
  return ImapStatus::kOk;
}

ImapStatus ImapClient::UidsAbove(std::uint32_t uid, std::vector<std::uint32_t>* uids) {
  uids->clear();
  if (imap_ == nullptr) return ImapStatus::kDisconnected;
  // "UID n:*" always names the last message, even below n; the filter below drops it.
  mailimap_search_key* key = mailimap_search_key_new_uid(mailimap_set_new_interval(uid + 1, 0));
  clist* result = nullptr;
  const ImapStatus status = Check(mailimap_uid_search(imap_, nullptr, key, &result));
  mailimap_search_key_free(key);
  if (status != ImapStatus::kOk) return status;
  std::unique_ptr<clist, SearchResultFree> hold(result);
  for (clistiter* it = clist_begin(result); it != nullptr; it = clist_next(it)) {
    const std::uint32_t found = *static_cast<std::uint32_t*>(clist_content(it));
    // With uid 9 and a last message 7, the search for 10:* answers 7, which is dropped here.
    if (found > uid) uids->push_back(found);
  }
  std::sort(uids->begin(), uids->end());
  return ImapStatus::kOk;
}

ImapStatus ImapClient::Info(std::uint32_t uid, std::optional<MessageInfo>* info) {
  info->reset();
  std::vector<MessageInfo> infos;
  const ImapStatus status = Infos({uid}, &infos);
  // kOk with *info empty means that the UID is gone, not that the command failed.
  if (status == ImapStatus::kOk && !infos.empty()) *info = infos.front();
  return status;
}

ImapStatus ImapClient::Infos(const std::vector<std::uint32_t>& uids,
                             std::vector<MessageInfo>* infos) {
  infos->clear();
  if (imap_ == nullptr) return ImapStatus::kDisconnected;
  if (uids.empty()) return ImapStatus::kOk;
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_rfc822_size());
  clist* fields = clist_new();
  // The list takes ownership and releases its strings with free, hence a heap copy instead of the
  // literal. The list, section and attributes then pass into type, which UidFetch frees.
  clist_append(fields, strdup("Message-ID"));
  mailimap_section* section = mailimap_section_new_header_fields(mailimap_header_list_new(fields));
  mailimap_fetch_type_new_fetch_att_list_add(type,
                                             mailimap_fetch_att_new_body_peek_section(section));
  clist* result = nullptr;
  const ImapStatus status = UidFetch(uids, type, &result);
  if (status != ImapStatus::kOk) return status;
  FetchList hold(result);
  // A server may mix in FETCH data for messages nobody asked about, such as flag changes by
  // another client; these are filtered out by UID. An answer without a UID keeps uid 0.
  const std::set<std::uint32_t> asked(uids.begin(), uids.end());
  for (clistiter* it = clist_begin(result); it != nullptr; it = clist_next(it)) {
    auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
    MessageInfo found;
    ForEachStaticItem(att, [&](const mailimap_msg_att_static& s) {
      if (s.att_type == MAILIMAP_MSG_ATT_UID) found.uid = s.att_data.att_uid;
      if (s.att_type == MAILIMAP_MSG_ATT_RFC822_SIZE) found.size = s.att_data.att_rfc822_size;
      if (s.att_type == MAILIMAP_MSG_ATT_BODY_SECTION && s.att_data.att_body_section != nullptr &&
          s.att_data.att_body_section->sec_body_part != nullptr) {
        found.messageId = MessageIdFrom(s.att_data.att_body_section->sec_body_part,
                                        s.att_data.att_body_section->sec_length);
      }
    });
    if (asked.count(found.uid) != 0) infos->push_back(found);
  }
  // The server may answer in any order.
  std::sort(infos->begin(), infos->end(),
            [](const MessageInfo& a, const MessageInfo& b) { return a.uid < b.uid; });
  return ImapStatus::kOk;
}

// Expects a live session and a non-empty list, which its callers check first. The type is freed
// whatever the outcome, so a caller must not use it again.
ImapStatus ImapClient::UidFetch(const std::vector<std::uint32_t>& uids, mailimap_fetch_type* type,
                                clist_s** result) {
  SetHolder set(SetOf(uids));
  const ImapStatus status = Check(mailimap_uid_fetch(imap_, set.get(), type, result));
  mailimap_fetch_type_free(type);
  return status;
}

ImapStatus ImapClient::Fetch(std::uint32_t uid, std::uint32_t limit,
                             std::optional<std::string>* text) {
  text->reset();
  std::map<std::uint32_t, std::string> texts;
  const ImapStatus status = FetchMany({uid}, limit, &texts);
  // FetchMany leaves the map empty when it fails, so this lookup is valid for each status.
  const auto found = texts.find(uid);
  if (status == ImapStatus::kOk && found != texts.end()) *text = std::move(found->second);
  return status;
}

ImapStatus ImapClient::FetchMany(const std::vector<std::uint32_t>& uids, std::uint32_t limit,
                                 std::map<std::uint32_t, std::string>* texts) {
  texts->clear();
  if (imap_ == nullptr) return ImapStatus::kDisconnected;
  if (uids.empty()) return ImapStatus::kOk;
  mailimap_section* section = mailimap_section_new(nullptr);
  mailimap_fetch_att* body =
      limit > 0 ? mailimap_fetch_att_new_body_peek_section_partial(section, 0, limit)
                : mailimap_fetch_att_new_body_peek_section(section);
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(type, body);
  clist* result = nullptr;
  const ImapStatus status = UidFetch(uids, type, &result);
  if (status != ImapStatus::kOk) return status;
  FetchList hold(result);
  const std::set<std::uint32_t> asked(uids.begin(), uids.end());
  for (clistiter* it = clist_begin(result); it != nullptr; it = clist_next(it)) {
    auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
    std::uint32_t found = 0;
    const mailimap_msg_att_body_section* part = nullptr;
    ForEachStaticItem(att, [&](const mailimap_msg_att_static& s) {
      if (s.att_type == MAILIMAP_MSG_ATT_UID) found = s.att_data.att_uid;
      if (s.att_type == MAILIMAP_MSG_ATT_BODY_SECTION) part = s.att_data.att_body_section;
    });
    // Flag news about a requested UID has no body section and must not become an empty text. The
    // length comes from the server's count, so a NUL byte inside a message does not cut it short.
    if (asked.count(found) != 0 && part != nullptr && part->sec_body_part != nullptr) {
      (*texts)[found] = std::string(part->sec_body_part, part->sec_length);
    }
  }
  return ImapStatus::kOk;
}

ImapStatus ImapClient::Delete(const std::vector<std::uint32_t>& uids) {
  if (imap_ == nullptr) return ImapStatus::kDisconnected;
  if (uids.empty()) return ImapStatus::kOk;
  mailimap_flag_list* flags = mailimap_flag_list_new_empty();
  mailimap_flag_list_add(flags, mailimap_flag_new_deleted());
  mailimap_store_att_flags* store = mailimap_store_att_flags_new_add_flags_silent(flags);
  SetHolder set(SetOf(uids));
  ImapStatus status = Check(mailimap_uid_store(imap_, set.get(), store));
  mailimap_store_att_flags_free(store);
  // Without the flag an expunge would remove nothing, so it is sent only once the store succeeded.
  if (status != ImapStatus::kOk) return status;
  return Check(mailimap_uid_expunge(imap_, set.get()));
}

ImapStatus ImapClient::Move(const std::vector<std::uint32_t>& uids, const std::string& folder) {
  if (imap_ == nullptr) return ImapStatus::kDisconnected;
  if (uids.empty()) return ImapStatus::kOk;
  if (!EnsureFolder(folder)) return ImapStatus::kDisconnected;
  SetHolder set(SetOf(uids));
  if (hasMove_) return Check(mailimap_uid_move(imap_, set.get(), folder.c_str()));
  // The fallback copies first and deletes only after the copy succeeded, so a failed copy leaves
  // the originals in place.
  const ImapStatus copied = Check(mailimap_uid_copy(imap_, set.get(), folder.c_str()));
  if (copied != ImapStatus::kOk) return copied;
  return Delete(uids);
}

ImapStatus ImapClient::Noop() {
  if (imap_ == nullptr) return ImapStatus::kDisconnected;
  return Check(mailimap_noop(imap_));
}

bool ImapClient::TakeExistsSeen() {
  if (imap_ == nullptr || imap_->imap_selection_info == nullptr) return false;
  // Read and cleared together, so one announcement is reported once. No lock is taken: call it
  // from the thread that runs the commands.
  const bool seen = imap_->imap_selection_info->sel_has_exists != 0;
  imap_->imap_selection_info->sel_has_exists = 0;
  return seen;
}

void ImapClient::Interrupt() {
  device::DeviceLockHold hold(idleLock_);
  // Remembered even when nobody is waiting, so an Interrupt that comes between two waits ends the
  // next Wait at once instead of being lost.
  interruptPending_ = true;
  if (idling_ && imap_ != nullptr && imap_->imap_stream != nullptr) {
    mailstream_interrupt_idle(imap_->imap_stream);
  }
}

WaitResult ImapClient::Wait(std::uint32_t seconds, std::uint32_t pollMilliseconds) {
  if (imap_ == nullptr) return WaitResult::kDisconnected;
  {
    device::DeviceLockHold hold(idleLock_);
    // Serves an Interrupt that came before this call, before any command is sent.
    if (interruptPending_) {
      interruptPending_ = false;
      return WaitResult::kInterrupted;
    }
  }
  // The pause is rounded up to whole slices: 120 ms sleeps at 0, 50 and 100, so 150 ms in all, and
  // 0 goes straight to the NOOP. The seconds argument plays no part here, and kTimeout is not
  // returned.
  if (!hasIdle_) {
    // A real-clock pause between NOOPs; Interrupt ends it at the next slice.
    for (std::uint32_t waited = 0; waited < pollMilliseconds; waited += 50) {
      {
        device::DeviceLockHold hold(idleLock_);
        if (interruptPending_) {
          interruptPending_ = false;
          return WaitResult::kInterrupted;
        }
      }
      Sleep(50);
    }
    return Check(mailimap_noop(imap_)) == ImapStatus::kOk ? WaitResult::kActivity
                                                          : WaitResult::kDisconnected;
  }
  if (Check(mailimap_idle(imap_)) != ImapStatus::kOk) return WaitResult::kDisconnected;
  WaitResult result = WaitResult::kActivity;
  {
    device::DeviceLockHold hold(idleLock_);
    idling_ = true;
    // An Interrupt that came while IDLE was being sent found idling_ false and could not wake the
    // stream; it is caught here. One that comes after this block wakes the wait itself.
    if (interruptPending_) result = WaitResult::kInterrupted;
  }
  // libetpan may already hold the server's answer (an EXISTS sent with "+ idling"); its wait
  // would sleep through it, so buffered data counts as activity at once.
  if (result == WaitResult::kActivity && imap_->imap_stream->read_buffer_len == 0) {
    switch (mailstream_wait_idle(imap_->imap_stream, static_cast<int>(seconds))) {
      case MAILSTREAM_IDLE_HASDATA:
        result = WaitResult::kActivity;
        break;
      case MAILSTREAM_IDLE_TIMEOUT:
        result = WaitResult::kTimeout;
        break;
      case MAILSTREAM_IDLE_INTERRUPTED:
      case MAILSTREAM_IDLE_CANCELLED:
        result = WaitResult::kInterrupted;
        break;
      default:
        result = WaitResult::kDisconnected;
        break;
    }
  }
  {
    device::DeviceLockHold hold(idleLock_);
    idling_ = false;
    // An Interrupt that came during the wait is used up here, since Wait is returning anyway.
    interruptPending_ = false;
  }
  if (result == WaitResult::kDisconnected) {
    // The failure came from the stream wait and not through Check, so the session is dropped by
    // hand.
    Disconnect();
    return result;
  }
  // IDLE must be ended with DONE, also after a timeout or an Interrupt, before the connection can
  // take another command.
  if (Check(mailimap_idle_done(imap_)) != ImapStatus::kOk) return WaitResult::kDisconnected;
  return result;
}

}  // namespace mailserver
