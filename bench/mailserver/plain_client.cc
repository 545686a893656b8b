#include "plain_client.h"

#include <libetpan/libetpan.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/mailserver/certificate_check.h"

namespace bench_mail {
namespace {

using Clock = std::chrono::steady_clock;
// As the device's SMTP client: below OpenSMTPD's 100 messages a session.
constexpr unsigned kMessagesPerSession = 50;

struct SmtpFree {
  void operator()(mailsmtp* smtp) const {
    if (smtp->stream != nullptr) mailsmtp_quit(smtp);
    mailsmtp_free(smtp);
  }
};
using Smtp = std::unique_ptr<mailsmtp, SmtpFree>;

struct ImapFree {
  void operator()(mailimap* imap) const {
    if (imap->imap_stream != nullptr) {
      mailstream_unsetup_idle(imap->imap_stream);
      mailimap_logout(imap);
    }
    mailimap_free(imap);
  }
};
using Imap = std::unique_ptr<mailimap, ImapFree>;

Smtp OpenSmtp(const mailserver::ServerSettings& s, const std::string& password,
              std::string* error) {
  Smtp smtp(mailsmtp_new(0, nullptr));
  mailsmtp_set_timeout(smtp.get(), s.networkTimeoutSeconds);
  if (mailsmtp_socket_connect(smtp.get(), s.host.c_str(), s.submissionPort) != MAILSMTP_NO_ERROR ||
      mailesmtp_ehlo(smtp.get()) != MAILSMTP_NO_ERROR ||
      mailsmtp_socket_starttls(smtp.get()) != MAILSMTP_NO_ERROR ||
      mailesmtp_ehlo(smtp.get()) != MAILSMTP_NO_ERROR) {
    *error = "plain client: SMTP connection or STARTTLS failed";
    return nullptr;
  }
  if (!mailserver::VerifyServerCertificate(smtp->stream, s.caFile, s.host, error)) return nullptr;
  if (mailsmtp_auth_type(smtp.get(), s.user.c_str(), password.c_str(), MAILSMTP_AUTH_PLAIN) !=
      MAILSMTP_NO_ERROR) {
    *error = "plain client: SMTP login refused";
    return nullptr;
  }
  return smtp;
}

Imap OpenImap(const mailserver::ServerSettings& s, const std::string& password,
              std::string* error) {
  Imap imap(mailimap_new(0, nullptr));
  mailimap_set_timeout(imap.get(), s.networkTimeoutSeconds);
  const int connected = mailimap_socket_connect(imap.get(), s.host.c_str(), s.imapPort);
  if ((connected != MAILIMAP_NO_ERROR && connected != MAILIMAP_NO_ERROR_NON_AUTHENTICATED) ||
      mailimap_socket_starttls(imap.get()) != MAILIMAP_NO_ERROR) {
    *error = "plain client: IMAP connection or STARTTLS failed";
    return nullptr;
  }
  if (!mailserver::VerifyServerCertificate(imap->imap_stream, s.caFile, s.host, error)) {
    return nullptr;
  }
  if (mailimap_login(imap.get(), s.user.c_str(), password.c_str()) != MAILIMAP_NO_ERROR ||
      mailimap_select(imap.get(), "INBOX") != MAILIMAP_NO_ERROR ||
      mailstream_setup_idle(imap->imap_stream) != 0) {
    *error = "plain client: IMAP login or SELECT failed";
    return nullptr;
  }
  return imap;
}

std::string MessageText(const std::string& address, std::size_t index) {
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::strftime(date, sizeof(date), "%a, %d %b %Y %H:%M:%S +0000", &tm);
  const std::string n = std::to_string(index);
  return "From: <" + address + ">\r\nTo: <" + address + ">\r\nSubject: SM:" + n +
         ";CN=plain;\r\nMessage-ID: <plain." + n + "." + std::to_string(now) + "@localhost>\r\n" +
         "Date: " + date +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" +
         std::string(200, 'x') + "\r\n";
}

struct Shared {
  std::mutex lock;
  std::vector<Clock::time_point> sentAt;
  std::vector<bool> seen;
  PlainRun* run = nullptr;
  Clock::time_point last;
  std::atomic<bool> stop{false};
};

// One UID FETCH of every UID from next on; records and deletes what came. False when the
// connection failed.
bool FetchNew(mailimap* imap, std::uint32_t* next, Shared* shared, bool* got) {
  *got = false;
  mailimap_set* set = mailimap_set_new_interval(*next, 0);
  mailimap_fetch_type* type = mailimap_fetch_type_new_fetch_att_list_empty();
  mailimap_fetch_type_new_fetch_att_list_add(type, mailimap_fetch_att_new_uid());
  mailimap_fetch_type_new_fetch_att_list_add(
      type, mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
  clist* result = nullptr;
  const int r = mailimap_uid_fetch(imap, set, type, &result);
  mailimap_fetch_type_free(type);
  mailimap_set_free(set);
  if (r != MAILIMAP_NO_ERROR) return false;
  const Clock::time_point now = Clock::now();
  mailimap_set* fetched = mailimap_set_new_empty();
  for (clistiter* it = clist_begin(result); it != nullptr; it = clist_next(it)) {
    auto* att = static_cast<mailimap_msg_att*>(clist_content(it));
    std::uint32_t uid = 0;
    std::string text;
    for (clistiter* i = clist_begin(att->att_list); i != nullptr; i = clist_next(i)) {
      auto* item = static_cast<mailimap_msg_att_item*>(clist_content(i));
      if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC) continue;
      const mailimap_msg_att_static& s = *item->att_data.att_static;
      if (s.att_type == MAILIMAP_MSG_ATT_UID) uid = s.att_data.att_uid;
      if (s.att_type == MAILIMAP_MSG_ATT_BODY_SECTION && s.att_data.att_body_section != nullptr &&
          s.att_data.att_body_section->sec_body_part != nullptr) {
        text.assign(s.att_data.att_body_section->sec_body_part,
                    s.att_data.att_body_section->sec_length);
      }
    }
    if (uid < *next) continue;  // "n:*" names the last message even below n
    *next = std::max(*next, uid + 1);
    mailimap_set_add_single(fetched, uid);
    *got = true;
    const std::size_t at = text.find("Subject: SM:");
    if (at == std::string::npos) continue;
    const std::size_t index = std::strtoul(text.c_str() + at + 12, nullptr, 10);
    std::lock_guard<std::mutex> hold(shared->lock);
    if (index < shared->seen.size() && !shared->seen[index]) {
      shared->seen[index] = true;
      shared->run->latencyMs.push_back(
          std::chrono::duration<double, std::milli>(now - shared->sentAt[index]).count());
      ++shared->run->received;
      shared->last = now;
    } else {
      ++shared->run->duplicates;
    }
  }
  mailimap_fetch_list_free(result);
  int stored = MAILIMAP_NO_ERROR;
  if (*got) {
    mailimap_flag_list* flags = mailimap_flag_list_new_empty();
    mailimap_flag_list_add(flags, mailimap_flag_new_deleted());
    mailimap_store_att_flags* store = mailimap_store_att_flags_new_add_flags_silent(flags);
    stored = mailimap_uid_store(imap, fetched, store);
    mailimap_store_att_flags_free(store);
    if (stored == MAILIMAP_NO_ERROR) stored = mailimap_uid_expunge(imap, fetched);
  }
  mailimap_set_free(fetched);
  return stored == MAILIMAP_NO_ERROR;
}

void Receive(mailimap* imap, Shared* shared, std::size_t count) {
  std::uint32_t next = 1;
  bool more = true;  // look before the first IDLE
  while (!shared->stop.load()) {
    if (more) {
      if (!FetchNew(imap, &next, shared, &more)) return;
      if (imap->imap_selection_info != nullptr) {
        more = more || imap->imap_selection_info->sel_has_exists != 0;
        imap->imap_selection_info->sel_has_exists = 0;
      }
      std::lock_guard<std::mutex> hold(shared->lock);
      if (shared->run->received == count) return;
      continue;
    }
    if (mailimap_idle(imap) != MAILIMAP_NO_ERROR) return;
    // An EXISTS that came with "+ idling" sits in libetpan's buffer already.
    const int waited = imap->imap_stream->read_buffer_len > 0
                           ? MAILSTREAM_IDLE_HASDATA
                           : mailstream_wait_idle(imap->imap_stream, 1);
    if (waited == MAILSTREAM_IDLE_ERROR || mailimap_idle_done(imap) != MAILIMAP_NO_ERROR) return;
    more = true;  // after data or a second's silence, look again
  }
}

}  // namespace

PlainRun RunPlainClient(const mailserver::ServerSettings& settings, std::size_t count,
                        unsigned patienceMs) {
  PlainRun run;
  const std::optional<std::string> password = mailserver::ReadPassword(settings, &run.error);
  if (!password) return run;
  Imap imap = OpenImap(settings, *password, &run.error);
  Smtp smtp = imap ? OpenSmtp(settings, *password, &run.error) : nullptr;
  if (!smtp) return run;

  Shared shared;
  shared.sentAt.resize(count);
  shared.seen.assign(count, false);
  shared.run = &run;
  std::thread receiver(Receive, imap.get(), &shared, count);
  const Clock::time_point start = Clock::now();
  unsigned onSession = 0;
  for (std::size_t i = 0; i < count && run.error.empty(); ++i) {
    const std::string text = MessageText(settings.address, i);
    {
      std::lock_guard<std::mutex> hold(shared.lock);
      shared.sentAt[i] = Clock::now();
    }
    // One new session and one more try where a transfer fails.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!smtp || onSession == kMessagesPerSession) {
        smtp.reset();
        smtp = OpenSmtp(settings, *password, &run.error);
        onSession = 0;
        if (!smtp) break;
      }
      if (mailesmtp_mail(smtp.get(), settings.address.c_str(), 0, nullptr) == MAILSMTP_NO_ERROR &&
          mailesmtp_rcpt(smtp.get(), settings.address.c_str(), 0, nullptr) == MAILSMTP_NO_ERROR &&
          mailsmtp_data(smtp.get()) == MAILSMTP_NO_ERROR &&
          mailsmtp_data_message(smtp.get(), text.data(), text.size()) == MAILSMTP_NO_ERROR) {
        ++onSession;
        ++run.sent;
        break;
      }
      smtp.reset();
    }
    if (run.sent != i + 1 && run.error.empty()) run.error = "plain client: a submission failed";
  }
  run.sendSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(patienceMs);
  for (;;) {
    {
      std::lock_guard<std::mutex> hold(shared.lock);
      if (run.received >= run.sent) break;
    }
    if (Clock::now() > deadline) break;
    // The bench's own wait on its receiver thread, outside every library and device.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  shared.stop = true;
  receiver.join();
  if (run.received > 0) run.seconds = std::chrono::duration<double>(shared.last - start).count();
  return run;
}

}  // namespace bench_mail
