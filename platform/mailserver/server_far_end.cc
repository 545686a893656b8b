/*
 * Answers mail arriving in one account's inbox from a thread of its own. Start logs in to SMTP and
 * IMAP on the caller's thread, then hands both clients to the worker, which uses them without a
 * lock. Run alternates rounds over the inbox with waits for news and reconnects when IMAP drops.
 * Round fetches each message, gets an answer from the automaton, sends it and then deletes the
 * original. Stop sets the shared flag and joins the thread before the clients go.
 */
#include "platform/mailserver/server_far_end.h"

#include <csignal>
#include <cstdio>
#include <ctime>

#include "platform/ce/testing.h"
#include "platform/device/mime_reader.h"

namespace mailserver {

ServerFarEnd::ServerFarEnd(ServerSettings settings, std::vector<device::BodyForm> forms,
                           device::AnswerFormChooser chooser, std::uint32_t seed)
    : settings_(std::move(settings)) {
  // A user "echo" without an address becomes "echo@localhost", used by the automaton and as the
  // sender of its answers.
  if (settings_.address.empty()) settings_.address = settings_.user + "@localhost";
  farEnd_ = std::make_unique<device::FarEnd>(settings_.address, std::move(forms),
                                             std::move(chooser), seed);
}

ServerFarEnd::~ServerFarEnd() {
  Stop();
}

bool ServerFarEnd::Start(std::string* error) {
  // Process-wide: without it, writing to a socket the server has closed could end the process
  // instead of returning an error.
  std::signal(SIGPIPE, SIG_IGN);
  const std::optional<std::string> password = ReadPassword(settings_, error);
  if (!password) return false;
  smtp_ = std::make_unique<SmtpClient>(settings_, *password);
  imap_ = std::make_unique<ImapClient>(settings_, *password);
  if (smtp_->Connect(error) != SmtpOutcome::kAccepted) return false;
  std::uint32_t validity = 0;
  if (imap_->Connect(error) != ImapStatus::kOk) return false;
  if (imap_->Select("INBOX", &validity) != ImapStatus::kOk) {
    *error = "the far end cannot select its inbox";
    return false;
  }
  // nextId_ restarts at 1 in each object, so the start time and the low 24 bits of the object's
  // address keep ids of different runs apart.
  idPrefix_ = std::to_string(static_cast<unsigned long>(std::time(nullptr))) + "." +
              std::to_string(reinterpret_cast<std::uintptr_t>(this) & 0xffffff);
  thread_ = CreateThread(nullptr, 0, &ServerFarEnd::Thread, this, 0, nullptr);
  if (thread_ == nullptr) *error = "cannot start the far end's thread";
  return thread_ != nullptr;
}

void ServerFarEnd::Stop() {
  if (thread_ == nullptr) return;
  {
    device::DeviceLockHold hold(lock_);
    stop_ = true;
  }
  // Comes after stop_ is set: a thread woken earlier could find the flag clear and wait again.
  imap_->Interrupt();
  WaitForSingleObject(thread_, INFINITE);
  CloseHandle(thread_);
  thread_ = nullptr;
  imap_.reset();
  smtp_.reset();
}

std::uint64_t ServerFarEnd::Answered() const {
  device::DeviceLockHold hold(lock_);
  return answered_;
}

DWORD ServerFarEnd::Thread(void* self) {
  ce::testing::SetCurrentThreadName("server far end");
  static_cast<ServerFarEnd*>(self)->Run();
  return 0;
}

void ServerFarEnd::Run() {
  std::string error;
  for (;;) {
    {
      device::DeviceLockHold hold(lock_);
      if (stop_) return;
    }
    if (!imap_->Connected()) {
      std::uint32_t validity = 0;
      if (imap_->Connect(&error) != ImapStatus::kOk ||
          imap_->Select("INBOX", &validity) != ImapStatus::kOk) {
        // A connection without a selected inbox must not count as connected, or the next pass
        // would skip Select.
        imap_->Disconnect();
        Sleep(200);
        continue;
      }
    }
    bool found = false;
    // After a round that found mail, the next looks at once: an IDLE would hear of mail that
    // came meanwhile only after Dovecot's 500 ms delay.
    if (Round(&found) && !found) imap_->Wait(settings_.idleSeconds, settings_.pollMilliseconds);
  }
}

bool ServerFarEnd::Round(bool* found) {
  std::vector<std::uint32_t> uids;
  // Lists from UID 0, so messages left by a failed send come up again.
  if (imap_->UidsAbove(0, &uids) != ImapStatus::kOk) return false;
  *found = false;  // only mail dealt with counts: a failed send waits for the next IDLE
  for (std::uint32_t uid : uids) {
    {
      device::DeviceLockHold hold(lock_);
      if (stop_) return true;
    }
    std::optional<std::string> text;
    if (imap_->Fetch(uid, 0, &text) != ImapStatus::kOk) return false;
    if (!text) continue;
    device::MailMessage received;
    std::string error;
    std::optional<std::string> answer;
    if (device::ReadMime(*text, &received, &error)) {
      const std::string id =
          "<tarnmail.farend." + idPrefix_ + "." + std::to_string(nextId_++) + "@localhost>";
      answer = farEnd_->Answer(received, id, std::time(nullptr));
    }
    if (answer) {
      // Removed only once the answer is out: a failed send is answered again next round.
      if (smtp_->Send(settings_.address, {received.from}, *answer, &error) !=
          SmtpOutcome::kAccepted) {
        std::fprintf(stderr, "tarnmail far end: an answer could not be sent: %s\n", error.c_str());
        return true;
      }
      device::DeviceLockHold hold(lock_);
      ++answered_;
    }
    // Mail that is unreadable or gets no answer is deleted too, or every round would fetch it
    // again.
    const ImapStatus deleted = imap_->Delete(uid);
    if (deleted == ImapStatus::kDisconnected) return false;
    *found = *found || deleted == ImapStatus::kOk;
  }
  return true;
}

}  // namespace mailserver
