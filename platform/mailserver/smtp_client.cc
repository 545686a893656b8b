/*
 * Submits messages over one libetpan session that is opened when needed and kept between sends.
 * Send first goes through Connect, which reuses the live session or builds a new one, then runs
 * MAIL, RCPT and DATA on it. Any failure Send reports through its fail helper frees the session,
 * so a non-null smtp_ between calls means a session that is logged in and not in the middle of a
 * message. Outcomes separate what is worth trying again from what the server turned down for good.
 */
#include "platform/mailserver/smtp_client.h"

#include <string>

#include <libetpan/libetpan.h>

#include "platform/mailserver/certificate_check.h"

namespace mailserver {
namespace {

// A new session costs about 30 ms here (TLS and the login), six messages' worth: as many per
// session as the relay allows. OpenSMTPD ends a session after 100 ("452 4.5.3 Too many
// messages sent"), also one that Dovecot's submission relays to it.
constexpr unsigned kMessagesPerSession = 90;

// Codes not listed here count as lasting. Connect uses this alone to judge a failed login, while
// Send asks it only when the server's reply number does not settle the matter.
bool Transient(int code) {
  switch (code) {
    case MAILSMTP_ERROR_STREAM:
    case MAILSMTP_ERROR_SERVICE_NOT_AVAILABLE:
    case MAILSMTP_ERROR_IN_PROCESSING:
    case MAILSMTP_ERROR_INSUFFICIENT_SYSTEM_STORAGE:
    case MAILSMTP_ERROR_MAILBOX_UNAVAILABLE:
    case MAILSMTP_ERROR_ACTION_NOT_TAKEN:
    case MAILSMTP_ERROR_CONNECTION_REFUSED:
    case MAILSMTP_ERROR_MEMORY:
    case MAILSMTP_ERROR_UNEXPECTED_CODE:
      return true;
    default:
      return false;
  }
}

}  // namespace

SmtpClient::SmtpClient(ServerSettings settings, std::string password)
    : settings_(std::move(settings)), password_(std::move(password)) {}

SmtpClient::~SmtpClient() {
  Disconnect();
}

// May be called in any state, also twice. QUIT is sent only when a stream exists, since a session
// whose connect failed has none, and the count goes back to 0 for the next session.
void SmtpClient::Disconnect() {
  if (smtp_ == nullptr) return;
  if (smtp_->stream != nullptr) mailsmtp_quit(smtp_);
  mailsmtp_free(smtp_);
  smtp_ = nullptr;
  sentOnSession_ = 0;
}

SmtpOutcome SmtpClient::Connect(std::string* error) {
  // Only accepted messages count: after 90 of them the test fails, and the 91st goes out on a new
  // session.
  if (smtp_ != nullptr && sentOnSession_ < kMessagesPerSession) return SmtpOutcome::kAccepted;
  Disconnect();
  smtp_ = mailsmtp_new(0, nullptr);
  if (smtp_ == nullptr) {
    *error = "out of memory for an SMTP session";
    return SmtpOutcome::kRetry;
  }
  mailsmtp_set_timeout(smtp_, settings_.networkTimeoutSeconds);
  const std::string where = settings_.host + ":" + std::to_string(settings_.submissionPort);
  int r = mailsmtp_socket_connect(smtp_, settings_.host.c_str(), settings_.submissionPort);
  if (r != MAILSMTP_NO_ERROR) {
    *error = "cannot reach the submission server at " + where;
    Disconnect();
    return SmtpOutcome::kRetry;
  }
  // EHLO is sent again after STARTTLS because what the server announced in clear text no longer
  // holds once TLS is up; the login methods must come from the second answer.
  r = mailesmtp_ehlo(smtp_);
  if (r == MAILSMTP_NO_ERROR) r = mailsmtp_socket_starttls(smtp_);
  if (r == MAILSMTP_NO_ERROR) r = mailesmtp_ehlo(smtp_);
  if (r != MAILSMTP_NO_ERROR) {
    *error = "STARTTLS with the submission server at " + where + " failed";
    Disconnect();
    return SmtpOutcome::kRetry;
  }
  // This has to stay ahead of the login: AUTH PLAIN hands the password itself to whoever is at the
  // other end.
  if (!VerifyServerCertificate(smtp_->stream, settings_.caFile, settings_.host, error)) {
    *error = "submission server at " + where + ": " + *error;
    Disconnect();
    return SmtpOutcome::kLoginFailed;
  }
  r = mailsmtp_auth_type(smtp_, settings_.user.c_str(), password_.c_str(), MAILSMTP_AUTH_PLAIN);
  if (r != MAILSMTP_NO_ERROR) {
    const bool refused = !Transient(r);
    *error = refused
                 ? "the submission server at " + where + " refused the login of " + settings_.user
                 : "the login at the submission server at " + where + " failed";
    Disconnect();
    return refused ? SmtpOutcome::kLoginFailed : SmtpOutcome::kRetry;
  }
  return SmtpOutcome::kAccepted;
}

SmtpOutcome SmtpClient::Send(const std::string& from, const std::vector<std::string>& recipients,
                             const std::string& mime, std::string* error) {
  const SmtpOutcome connected = Connect(error);
  if (connected != SmtpOutcome::kAccepted) return connected;
  // The server's own reply decides where it gave one: 5xx refuses for good, 4xx asks to try
  // later. libetpan's codes cover only some replies (a 550 for an unknown mailbox may come back
  // as an "unexpected" code) and none when the connection failed.
  auto permanent = [&](int code) {
    // With the connection gone or memory short there may be no new reply, and response_code could
    // still hold that of an earlier command.
    if (code == MAILSMTP_ERROR_STREAM || code == MAILSMTP_ERROR_MEMORY) return false;
    const int reply = smtp_->response_code;
    // For example 550 gives true and 452 gives false; a number outside 400 to 599 leaves the
    // decision to libetpan's code.
    if (reply >= 400 && reply < 600) return reply >= 500;
    return !Transient(code);
  };
  // The text is put together before Disconnect, which frees the session that response_code is read
  // from. The callers' permanent(r) is likewise worked out before this runs.
  auto fail = [&](int code, const char* step, bool refusedForGood) {
    *error = std::string("SMTP ") + step + " failed: " + mailsmtp_strerror(code) + " (" +
             std::to_string(smtp_->response_code) + ")";
    Disconnect();  // a session left mid-transaction is not reused
    return refusedForGood ? SmtpOutcome::kRefused : SmtpOutcome::kRetry;
  };
  int r = mailesmtp_mail(smtp_, from.c_str(), 0, nullptr);
  if (r != MAILSMTP_NO_ERROR) return fail(r, "MAIL FROM", permanent(r));
  unsigned accepted = 0;
  int lastRefusal = MAILSMTP_NO_ERROR;
  bool allRefusedForGood = true;
  for (const std::string& to : recipients) {
    r = mailesmtp_rcpt(smtp_, to.c_str(), 0, nullptr);
    if (r == MAILSMTP_NO_ERROR) {
      ++accepted;
    } else if (r == MAILSMTP_ERROR_STREAM) {
      return fail(r, "RCPT TO", false);
    } else {
      lastRefusal = r;
      // Judged right after each RCPT, as the next reply overwrites response_code. One 452 among
      // several 550s makes this false, so that the whole message is tried again later.
      allRefusedForGood = allRefusedForGood && permanent(r);
    }
  }
  // An empty recipient list also ends here, with allRefusedForGood still true, and comes out as
  // kRefused.
  if (accepted == 0) return fail(lastRefusal, "RCPT TO", allRefusedForGood);
  r = mailsmtp_data(smtp_);
  if (r != MAILSMTP_NO_ERROR) return fail(r, "DATA", permanent(r));
  r = mailsmtp_data_message(smtp_, mime.data(), mime.size());
  if (r != MAILSMTP_NO_ERROR) return fail(r, "message transfer", permanent(r));
  ++sentOnSession_;
  return SmtpOutcome::kAccepted;
}

}  // namespace mailserver
