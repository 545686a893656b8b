/*
 * Sits between the echo's device and the real mail backend, rewriting answers on their way out and
 * noting what became of them. Send picks the form from the subject, lets the matching writer
 * render the text, and records an acceptance per recipient once the backend has taken the mail.
 * Remove notes the reference before passing it on, and RemovalsPending later compares the noted
 * references with the backend's synchronisation state. The tracker is shared with the application,
 * so its methods take its lock.
 */
#include "echo_mail_system.h"

#include <algorithm>
#include <ctime>

namespace echo {

// Only the first ";AF=" counts, and the closing semicolon is required. In "Ping;AF=html;" the
// marker is at 4, the name starts at 8 and ends before 12, giving "html". An unknown name gives
// nothing, just like a missing marker.
std::optional<device::BodyForm> AskedForm(const std::string& subject) {
  const std::size_t at = subject.find(";AF=");
  if (at == std::string::npos) return std::nullopt;
  const std::size_t start = at + 4;
  const std::size_t end = subject.find(';', start);
  if (end == std::string::npos) return std::nullopt;
  const std::string name = subject.substr(start, end - start);
  for (device::BodyForm form : {device::BodyForm::kUtf16, device::BodyForm::k8Bit,
                                device::BodyForm::kHtml, device::BodyForm::kRawMime}) {
    if (name == device::BodyFormName(form)) return form;
  }
  return std::nullopt;
}

void OutTracker::Accepted(const std::string& recipient, const std::string& subject) {
  device::DeviceLockHold hold(lock_);
  // A count rather than a flag: two equal answers to one recipient can be taken twice.
  ++accepted_[{recipient, subject}];
}

bool OutTracker::TakeAccepted(const std::string& recipient, const std::string& subject) {
  device::DeviceLockHold hold(lock_);
  const auto found = accepted_.find({recipient, subject});
  if (found == accepted_.end()) return false;
  // Entries at zero are erased, because TakeAccepted treats a found entry as at least one
  // acceptance.
  if (--found->second == 0) accepted_.erase(found);
  return true;
}

void OutTracker::SetSystem(mailserver::MailServerSystem* system) {
  device::DeviceLockHold hold(lock_);
  system_ = system;
}

void OutTracker::Removing(const std::string& serverRef) {
  device::DeviceLockHold hold(lock_);
  removing_.push_back(serverRef);
}

std::size_t OutTracker::RemovalsPending() {
  device::DeviceLockHold hold(lock_);
  // With no open system there is no state to compare with, so a closed backend reports nothing
  // pending; the noted references stay in the list.
  if (system_ == nullptr) return 0;
  // A removal is done once the synchronisation forgot the message: it does so only after the
  // server confirmed the delete or move (or found the message gone).
  const mailserver::SyncState state = system_->State();
  removing_.erase(std::remove_if(removing_.begin(), removing_.end(),
                                 [&state](const std::string& ref) {
                                   // A reference stays pending while a message in one of the
                                   // folders still carries it. With A and B noted and only B still
                                   // listed, A is dropped and the answer is 1.
                                   for (const auto& [name, folder] : state.folders) {
                                     for (const auto& [uid, message] : folder.messages) {
                                       if (message.deviceRef == ref) return false;
                                     }
                                   }
                                   return true;
                                 }),
                  removing_.end());
  return removing_.size();
}

EchoMailSystem::EchoMailSystem(mailserver::ServerSettings settings,
                               std::shared_ptr<OutTracker> tracker)
    : inner_(settings), tracker_(std::move(tracker)) {
  const std::string address =
      settings.address.empty() ? settings.user + "@localhost" : settings.address;
  // Send indexes writers_ by the numeric value of the form, so this list must follow the order of
  // the enum's values, from 0 up.
  for (device::BodyForm form : {device::BodyForm::kUtf16, device::BodyForm::k8Bit,
                                device::BodyForm::kHtml, device::BodyForm::kRawMime}) {
    writers_.emplace_back(address, std::vector<device::BodyForm>{form}, device::AnswerFormChooser{},
                          static_cast<std::uint32_t>(form) + 1);
  }
}

EchoMailSystem::~EchoMailSystem() {
  // The tracker may outlive this object, so its pointer to inner_ has to be cleared here even if
  // nobody called Close.
  Close();
}

HRESULT EchoMailSystem::Open(const device::MailSystemHost& host, std::string* error) {
  const HRESULT hr = inner_.Open(host, error);
  if (SUCCEEDED(hr)) tracker_->SetSystem(&inner_);
  return hr;
}

void EchoMailSystem::Close() {
  // Withdrawn before inner_ closes, so that RemovalsPending no longer asks a backend that is
  // shutting down.
  tracker_->SetSystem(nullptr);
  inner_.Close();
}

device::SendResult EchoMailSystem::Send(const std::string& mime, const device::MailMessage& mail,
                                        const std::vector<std::string>& recipients) {
  std::string out = mime;
  const std::optional<device::BodyForm> form = AskedForm(mail.subject);
  // Without a recipient there is no address to answer from, and front() on an empty list would be
  // undefined.
  if (form && !mail.to.empty()) {
    // The far end's writer answers "received" with its text in the asked form: it takes the
    // first recipient for the sender it answers and keeps the subject, class, text and
    // attachments.
    device::MailMessage received = mail;
    received.from = mail.to.front();
    device::FarEnd& writer = writers_[static_cast<std::size_t>(*form)];
    // When the writer gives no answer, the device's own rendering in `out` is sent instead.
    if (std::optional<std::string> answer =
            writer.Answer(received, mail.messageId, std::time(nullptr))) {
      out = std::move(*answer);
    }
  }
  const device::SendResult result = inner_.Send(out, mail, recipients);
  if (result == device::SendResult::kAccepted) {
    // Recorded under the subject as the application wrote it, the key TakeAccepted looks up. A
    // mail to two recipients leaves two acceptances; any other result leaves none.
    for (const std::string& to : recipients) tracker_->Accepted(to, mail.subject);
  }
  return result;
}

void EchoMailSystem::Remove(const std::string& serverRef, bool movedToDeletedItems) {
  // Noted first, so RemovalsPending cannot miss a removal that the backend is already working on.
  tracker_->Removing(serverRef);
  inner_.Remove(serverRef, movedToDeletedItems);
}

}  // namespace echo
