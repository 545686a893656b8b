/*
 * Runs a mail device over a message store with two threads of its own. The store's submit hook,
 * the mail system's callbacks and the synchronisation window only queue work in work_ and signal
 * wake_; the services thread takes the whole batch, sends submitted messages, retries unsent ones
 * and runs synchronisation passes. lock_ guards what other threads share with it: the queue, the
 * wire log, busy_ and retrying_. Start builds the parts before the threads that use them, and Stop
 * ends the threads before it frees those parts.
 */
#include "platform/device/simulated_device.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>

#include "platform/ce/messages.h"
#include "platform/ce/registry_admin.h"
#include "platform/ce/testing.h"
#include "platform/device/fault_driver.h"
#include "platform/device/local_mail_system.h"
#include "platform/device/mime_writer.h"
#include "platform/device/outgoing_mail.h"
#include "platform/device/state_service.h"
#include "platform/device/sync_service.h"
#include "platform/device/text_encoding.h"
#include "platform/mapi/msg_status.h"

namespace device {
namespace admin = mapi::admin;

namespace {

// The wire log keeps the latest messages up to this many bytes of MIME.
constexpr std::size_t kWireBytesKept = 8u << 20;

// Running devices by store, for the store's one submit hook.
struct RunningDevices {
  DeviceLock lock;
  std::map<admin::DeviceId, SimulatedDevice*> devices;
};
RunningDevices& TheRunning() {
  // Allocated once and not freed, so a submit during program exit still finds the map and its
  // lock.
  static auto* running = new RunningDevices;
  return *running;
}

void OnSubmit(admin::DeviceId device, admin::ObjectId message) {
  RunningDevices& running = TheRunning();
  // Held across OnSubmitted: Stop takes the same lock to remove its entry, so a device cannot go
  // away in the middle of this call. The order is this lock first, then the device's lock_.
  DeviceLockHold hold(running.lock);
  const auto found = running.devices.find(device);
  if (found != running.devices.end()) found->second->OnSubmitted(message);
}

}  // namespace

SimulatedDevice::SimulatedDevice(DeviceOptions options) : options_(std::move(options)) {}

SimulatedDevice::~SimulatedDevice() {
  Stop();
}

// A failure once the parts are being built sets lastError_ and goes through Stop, which copes with
// a half-built device. Starting a running device changes nothing.
HRESULT SimulatedDevice::Start(admin::DeviceId attach) {
  if (running_) return S_OK;
  lastError_.clear();
  // Set before the version query below, whose answer decides whether the state service is
  // registered.
  if (options_.osMajorVersion != 0) {
    ce::testing::SetOsVersion(options_.osMajorVersion, options_.osMinorVersion);
  }
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof(version);
  const bool versionFour = GetVersionExW(&version) && version.dwMajorVersion == 4;
  // An attach id whose store no longer exists is treated like 0: a new store is made.
  if (attach != 0 && admin::StoreOf(attach) != admin::kNoObject) {
    id_ = attach;
  } else {
    admin::DeviceOptions store;
    if (options_.serviceFolder) store.folders = {{kServiceFolderName, admin::Special::kIpmSubtree}};
    id_ = admin::CreateDevice(store);
  }
  if (versionFour) stateService_ = RegisterStateService();

  if (options_.mailSystem) {
    mail_ = options_.mailSystem();
  } else {
    mail_ = std::make_unique<LocalMailSystem>(
        LocalMailOptions{options_.farEndAddress, options_.answerForms, options_.chooseAnswerForm,
                         options_.seed, options_.maxMessageBytes});
  }
  sync_ = std::make_unique<SyncService>(
      id_, SyncOptions{options_.partialShare, options_.seed, options_.passDuration}, &counters_,
      mail_.get());
  faults_ = std::make_unique<FaultDriver>(options_.seed * 104729u + 3u);

  // Auto-reset: a signal sent while the services thread is busy is kept for its next wait, and
  // several merge into one, which is enough because TakeWork takes everything queued.
  wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Manual-reset, because both Start and Stop wait for it and it must stay signalled after the
  // first wait.
  ready_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (mail_ == nullptr || wake_ == nullptr || ready_ == nullptr) {
    lastError_ = "the device's mail system or its events could not be made";
    Stop();
    return E_FAIL;
  }
  {
    DeviceLockHold hold(lock_);
    // Clears what an earlier run left, above all its stop flag, which TakeWork carries over and
    // which would end the new services thread at once.
    work_ = Work{};
    work_.faultShare = options_.faultShare;
  }
  // The hooks below use wake_ and work_, so both are ready before Open hands them to the mail
  // system.
  MailSystemHost host;
  host.device = id_;
  host.ownAddress = options_.ownAddress;
  host.counters = &counters_;
  host.deliver = [this](InboundMail mail) { DeliverFromServer(std::move(mail)); };
  host.removedOnServer = [this](const std::string& serverRef) {
    {
      DeviceLockHold hold(lock_);
      work_.removedOnServer.push_back(serverRef);
    }
    SetEvent(wake_);
  };
  host.tap = [this](const std::string& mime, const std::vector<std::string>& to) { Tap(mime, to); };
  std::string error;
  const HRESULT opened = mail_->Open(host, &error);
  if (FAILED(opened)) {
    lastError_ = error.empty() ? "the mail system could not be opened" : error;
    Stop();
    return opened;
  }
  mailOpen_ = true;
  // Done before the services thread exists, so nothing else is using sync_ yet.
  for (const auto& [serverRef, entry] : mail_->Known()) sync_->Adopt(serverRef, entry);
  {
    RunningDevices& running = TheRunning();
    DeviceLockHold hold(running.lock);
    // Replaces the entry of another device on the same store; Stop allows for that.
    running.devices[id_] = this;
  }
  admin::SetSubmitHandler(OnSubmit);
  running_ = true;
  serviceThread_ = CreateThread(nullptr, 0, &SimulatedDevice::ServiceThread, this, 0, nullptr);
  windowThread_ =
      CreateThread(nullptr, 0, &SimulatedDevice::WindowThread, this, 0, &windowThreadId_);
  // Tested before the wait for ready_, which only the window thread signals; without that thread
  // the wait would not end.
  if (serviceThread_ == nullptr || windowThread_ == nullptr) {
    lastError_ = "the device's threads could not be made";
    Stop();
    return E_FAIL;
  }
  SetEvent(wake_);  // the services take up the queued shares at once
  WaitForSingleObject(ready_, INFINITE);
  if (!windowMade_) {
    lastError_ = "the synchronisation window could not be made";
    Stop();
    return E_FAIL;
  }
  return S_OK;
}

// Works from however much Start got done, testing handles and pointers before use, so it also
// serves failed starts and repeated calls. The order matters: leave the submit map, end the
// services thread, close the mail system, end the window thread, and only then release what they
// used.
void SimulatedDevice::Stop() {
  {
    RunningDevices& running = TheRunning();
    DeviceLockHold hold(running.lock);
    const auto found = running.devices.find(id_);
    // A later device on the same store may have taken over the entry, which must then stay.
    if (found != running.devices.end() && found->second == this) running.devices.erase(found);
  }
  if (serviceThread_ != nullptr) {
    {
      DeviceLockHold hold(lock_);
      work_.stop = true;
    }
    SetEvent(wake_);
    // A batch in progress is finished first, since the flag is looked at only when work is taken.
    // After this wait no other thread touches sync_, faults_ or unsent_.
    WaitForSingleObject(serviceThread_, INFINITE);
    CloseHandle(serviceThread_);
    serviceThread_ = nullptr;
  }
  // Its threads may still deliver until it is closed, so the events outlive it.
  if (mailOpen_) mail_->Close();
  mailOpen_ = false;
  if (windowThread_ != nullptr) {
    // The thread's queue exists once ready_ was signalled.
    WaitForSingleObject(ready_, INFINITE);
    // WM_QUIT makes GetMessageW return 0, which ends the window thread's loop.
    if (windowMade_) PostThreadMessageW(windowThreadId_, WM_QUIT, 0, 0);
    WaitForSingleObject(windowThread_, INFINITE);
    CloseHandle(windowThread_);
    windowThread_ = nullptr;
  }
  if (wake_ != nullptr) CloseHandle(wake_);
  if (ready_ != nullptr) CloseHandle(ready_);
  wake_ = ready_ = nullptr;
  if (faults_) {
    // Read while the driver still exists, so the final number outlives it in counters_.
    counters_.faultsInjected = faults_->Hits();
    faults_->Clear();
  }
  // A start that failed before reaching its threads leaves the synchronising state alone.
  if (running_) {
    ce::admin::RegistrySetDword(kSyncStateKey, kSyncStateValue, 0);
    SetSynchronizingState(false);
  }
  if (stateService_) UnregisterStateService();
  stateService_ = false;
  sync_.reset();
  faults_.reset();
  mail_.reset();
  // Drops only the rendered MIME and the retry times; the stored messages stay where they are.
  unsent_.clear();
  serviceFolderSync_.reset();
  {
    DeviceLockHold hold(lock_);
    retrying_ = 0;
  }
  running_ = false;
}

// Runs on the submitting thread under the running-devices lock, so it only queues the message;
// reading and sending are left to the services thread.
void SimulatedDevice::OnSubmitted(admin::ObjectId message) {
  ++counters_.submitted;
  {
    DeviceLockHold hold(lock_);
    work_.submitted.push_back(message);
  }
  SetEvent(wake_);
}

void SimulatedDevice::DeliverFromServer(std::string mime) {
  DeliverFromServer(InboundMail{std::move(mime), {}, false});
}

void SimulatedDevice::DeliverFromServer(InboundMail mail) {
  {
    DeviceLockHold hold(lock_);
    work_.inbound.push_back(std::move(mail));
  }
  // Mail may be handed over before Start or after Stop, when there is no event to signal.
  if (wake_ != nullptr) SetEvent(wake_);
}

void SimulatedDevice::RequestPass() {
  {
    DeviceLockHold hold(lock_);
    // A flag rather than a count: requests made before the services thread wakes merge into one
    // pass.
    work_.pass = true;
  }
  SetEvent(wake_);
}

void SimulatedDevice::SetFaultShare(double share) {
  {
    DeviceLockHold hold(lock_);
    // Only parked here; the services thread applies it with its next batch. A second call before
    // then replaces the first value.
    work_.faultShare = share;
  }
  SetEvent(wake_);
}

void SimulatedDevice::SetPartialShare(double share) {
  {
    DeviceLockHold hold(lock_);
    work_.partialShare = share;
  }
  SetEvent(wake_);
}

std::vector<WireRecord> SimulatedDevice::Wire() const {
  DeviceLockHold hold(lock_);
  return std::vector<WireRecord>(wire_.begin(), wire_.end());
}

void SimulatedDevice::Tap(const std::string& mime, const std::vector<std::string>& to) {
  DeviceLockHold hold(lock_);
  wire_.push_back({mime, to});
  wireBytes_ += mime.size();
  // The newest record stays even when it alone exceeds the limit. With records of 5, 2 and 3 MiB
  // the sum of 10 is over 8, so the oldest goes and 5 MiB remain.
  while (wire_.size() > 1 && wireBytes_ > kWireBytesKept) {
    wireBytes_ -= wire_.front().mime.size();
    wire_.pop_front();
  }
}

// Describes in one line where messages whose subject contains the text are now, with their status
// and flags, and how many messages on the wire contain it.
std::string SimulatedDevice::Locate(std::u16string_view text) const {
  std::string out;
  const std::pair<admin::Special, const char*> folders[] = {
      {admin::Special::kInbox, "Inbox"},
      {admin::Special::kOutbox, "Outbox"},
      {admin::Special::kSentItems, "Sent Items"},
      {admin::Special::kDeletedItems, "Deleted Items"}};
  auto look = [&](admin::ObjectId folder, const char* name) {
    for (admin::ObjectId message : admin::Contents(folder)) {
      const std::optional<std::u16string> subject = admin::GetUnicode(message, PR_SUBJECT_W);
      if (!subject || subject->find(text) == std::u16string::npos) continue;
      char line[160];
      // snprintf cuts an entry that would not fit the buffer instead of writing past it.
      std::snprintf(line, sizeof(line), "%s%s (status 0x%08X, flags 0x%X%s)",
                    out.empty() ? "" : "; ", name,
                    static_cast<unsigned>(admin::GetLong(message, PR_MSG_STATUS).value_or(0)),
                    static_cast<unsigned>(admin::GetLong(message, PR_MESSAGE_FLAGS).value_or(0)),
                    admin::IsSubmitted(message) ? ", submitted" : "");
      out += line;
    }
  };
  for (const auto& [which, name] : folders) look(admin::SpecialFolder(id_, which), name);
  look(
      admin::FindFolder(admin::SpecialFolder(id_, admin::Special::kIpmSubtree), kServiceFolderName),
      "Service E-Mail");
  std::size_t wired = 0;
  const std::string needle = Utf16ToUtf8(text);
  {
    DeviceLockHold hold(lock_);
    // Adds 0 or 1 for each record, so this counts messages and not occurrences. The search runs
    // over the MIME as sent, so text inside a base64 part is not matched.
    for (const WireRecord& record : wire_) wired += record.mime.find(needle) != std::string::npos;
  }
  out += (out.empty() ? "" : "; ") + std::string("on the wire ") + std::to_string(wired) + " times";
  return out;
}

// Tallies the copies of one message. The subject must match exactly in the store, unlike in
// Locate, while on the wire it may stand anywhere in the MIME. The Inbox and the service folder
// share the incoming count.
SimulatedDevice::Census SimulatedDevice::Count(std::u16string_view subject) const {
  Census census;
  auto count = [&](admin::ObjectId folder, std::size_t* into, bool incoming) {
    for (admin::ObjectId message : admin::Contents(folder)) {
      if (admin::GetUnicode(message, PR_SUBJECT_W) != std::u16string(subject)) continue;
      ++*into;
      const ULONG status = static_cast<ULONG>(admin::GetLong(message, PR_MSG_STATUS).value_or(0));
      if (incoming && (status & kMsgStatusIncompleteMask) != 0) ++census.incomplete;
    }
  };
  count(admin::SpecialFolder(id_, admin::Special::kOutbox), &census.outbox, false);
  count(admin::SpecialFolder(id_, admin::Special::kInbox), &census.incoming, true);
  count(
      admin::FindFolder(admin::SpecialFolder(id_, admin::Special::kIpmSubtree), kServiceFolderName),
      &census.incoming, true);
  count(admin::SpecialFolder(id_, admin::Special::kDeletedItems), &census.deletedItems, false);
  const std::string needle = Utf16ToUtf8(subject);
  DeviceLockHold hold(lock_);
  for (const WireRecord& record : wire_) {
    if (record.mime.find(needle) == std::string::npos) continue;
    for (const std::string& to : record.to) {
      // Direction is told from the address alone, so mail to the device that quotes the subject,
      // such as a non-delivery report, counts as an answer.
      if (EqualsNoCase(to, options_.farEndAddress)) ++census.requestsOnWire;
      if (EqualsNoCase(to, options_.ownAddress)) ++census.answersOnWire;
    }
  }
  return census;
}

SimulatedDevice::Place SimulatedDevice::PlaceOf(const void* entryId, std::size_t size) const {
  const admin::ObjectId message = admin::FromEntryId(static_cast<const BYTE*>(entryId), size);
  // An entry id can still decode after its message was deleted, so existence is tested as well.
  if (message == admin::kNoObject || !admin::Exists(message)) return Place::kGone;
  const admin::ObjectId parent = admin::ParentOf(message);
  if (parent == admin::SpecialFolder(id_, admin::Special::kDeletedItems)) {
    return Place::kDeletedItems;
  }
  const admin::ObjectId service =
      admin::FindFolder(admin::SpecialFolder(id_, admin::Special::kIpmSubtree), kServiceFolderName);
  if (parent == admin::SpecialFolder(id_, admin::Special::kInbox) ||
      (service != admin::kNoObject && parent == service)) {
    return Place::kIncoming;
  }
  return Place::kElsewhere;
}

// Finds the most recent opening of a contents table on the Inbox or the service folder. When there
// was none it returns false and leaves *time untouched.
bool SimulatedDevice::LatestScan(DWORD* time) const {
  const admin::ObjectId service =
      admin::FindFolder(admin::SpecialFolder(id_, admin::Special::kIpmSubtree), kServiceFolderName);
  bool found = false;
  for (admin::ObjectId folder : {admin::SpecialFolder(id_, admin::Special::kInbox), service}) {
    if (folder == admin::kNoObject) continue;
    const std::vector<admin::Call> scans =
        admin::FindCalls({admin::Op::kGetContentsTable, folder, std::nullopt, std::nullopt});
    for (const admin::Call& scan : scans) {
      // The signed difference keeps the order right when the 32-bit time wraps: 0x00000010 minus
      // 0xFFFFFFF0 is 0x20, so the first is later. *time is not read until a first scan has set
      // it.
      if (!found || static_cast<LONG>(scan.time - *time) > 0) *time = scan.time;
      found = true;
    }
  }
  return found;
}

bool SimulatedDevice::Idle() const {
  DeviceLockHold hold(lock_);
  // A share change waits for the services thread too: until it is applied, the old share
  // still decides.
  return !busy_ && retrying_ == 0 && work_.submitted.empty() && work_.inbound.empty() &&
         work_.removedOnServer.empty() && !work_.pass && work_.faultShare < 0.0 &&
         work_.partialShare < 0.0;
}

// Polls without holding lock_, so the condition may call Idle, Wire or Count, which take it.
bool SimulatedDevice::WaitUntil(const std::function<bool()>& condition, DWORD timeout) const {
  const DWORD start = GetTickCount();
  for (;;) {
    if (condition()) return true;
    // Unsigned subtraction gives the right span even when the tick count wraps in between.
    const DWORD spent = GetTickCount() - start;
    // One last look, in case the condition came true during the final sleep. A timeout of 50
    // sleeps about 20, 20 and 10 ms.
    if (spent >= timeout) return condition();
    Sleep(std::min<DWORD>(20, timeout - spent));
  }
}

SimulatedDevice::Work SimulatedDevice::TakeWork() {
  DeviceLockHold hold(lock_);
  Work work = std::move(work_);
  work_ = Work{};
  work_.stop = work.stop;
  // Set under the same lock that empties the queue, so Idle cannot see an empty queue while its
  // batch is still to be done.
  busy_ = !work.stop;
  return work;
}

DWORD SimulatedDevice::ServiceThread(void* self) {
  ce::testing::SetCurrentThreadName("device services");
  static_cast<SimulatedDevice*>(self)->RunServices();
  return 0;
}

void SimulatedDevice::RunServices() {
  for (;;) {
    // INFINITE is the largest DWORD, so each std::min lets the shorter wait win: with faults on
    // and a retry due in 30 ms, the thread sleeps 30 and not 50.
    DWORD timeout = INFINITE;
    if (sync_->Watching()) timeout = options_.passInterval;
    if (faults_->Share() > 0.0) timeout = std::min<DWORD>(timeout, 50);
    timeout = std::min(timeout, NextRetryIn());
    WaitForSingleObject(wake_, timeout);
    Work work = TakeWork();
    // Work taken together with the stop flag is not carried out.
    if (work.stop) return;
    // The library sets the flag and then posts to the window, which wakes this thread.
    const bool serviceSync = sync_->ServiceFolderSynchronised();
    // serviceFolderSync_ starts out empty, which equals neither true nor false, so the first turn
    // always tells the mail system the current state.
    if (serviceFolderSync_ != serviceSync) mail_->SyncServiceFolder(serviceSync);
    serviceFolderSync_ = serviceSync;
    // A negative share means that no change was asked for.
    if (work.faultShare >= 0.0) faults_->SetShare(work.faultShare);
    if (work.partialShare >= 0.0) sync_->SetPartialShare(work.partialShare);
    // Older mail goes before the messages submitted since.
    RetrySends();
    for (admin::ObjectId message : work.submitted) Transport(message);
    {
      // Mail the transport just delivered to the device itself comes in with this pass.
      DeviceLockHold hold(lock_);
      for (InboundMail& mail : work_.inbound) work.inbound.push_back(std::move(mail));
      work_.inbound.clear();
    }
    for (const std::string& serverRef : work.removedOnServer) sync_->RemovedOnServer(serverRef);
    // Check is asked only when neither inbound mail nor a request already calls for a pass.
    if (!work.inbound.empty() || work.pass || sync_->Check()) sync_->RunPass(work.inbound);
    faults_->Refresh();
    counters_.faultsInjected = faults_->Hits();
    DeviceLockHold hold(lock_);
    // Cleared last, so a caller who sees Idle also sees the turn's results. Work queued meanwhile
    // has signalled wake_ again and starts the next turn.
    busy_ = false;
  }
}

void SimulatedDevice::Transport(admin::ObjectId message) {
  if (!admin::Exists(message)) {
    // The message was deleted between its submission and this turn.
    ++counters_.vanished;
    return;
  }
  OutgoingMail outgoing = ReadOutgoingMail(message, options_.ownAddress, options_.textEncoding);
  const std::time_t now = std::time(nullptr);
  outgoing.mail.messageId = mail_->NextMessageId();
  outgoing.mail.date = FormatMailDate(now);
  MimeWriteOptions write;
  write.date = now;
  write.keepTogether = {kPayloadStartMarker, kPayloadEndMarker};
  Outgoing rendered;
  rendered.message = message;
  rendered.mime = WriteMime(outgoing.mail, write);
  // Moved only after WriteMime has read it. The parsed form travels along because Send takes it
  // beside the MIME.
  rendered.mail = std::move(outgoing.mail);
  rendered.recipients = std::move(outgoing.recipients);
  Hand(std::move(rendered));
}

// Makes one attempt to send. Any result other than kAccepted puts the message back in unsent_,
// with no limit on the number of attempts.
void SimulatedDevice::Hand(Outgoing outgoing) {
  if (mail_->Send(outgoing.mime, outgoing.mail, outgoing.recipients) == SendResult::kAccepted) {
    FinishSent(outgoing.message);
    return;
  }
  // Still in the Outbox; the same MIME (the same Message-ID) goes again later.
  outgoing.retryDelay = outgoing.retryDelay == 0
                            ? options_.sendRetryFirst
                            : std::min<DWORD>(options_.sendRetryMax, outgoing.retryDelay * 2);
  outgoing.dueAt = GetTickCount() + outgoing.retryDelay;
  unsent_.push_back(std::move(outgoing));
  DeviceLockHold hold(lock_);
  // Idle runs on other threads and may not touch unsent_, so it reads this copy of the size.
  retrying_ = unsent_.size();
}

DWORD SimulatedDevice::NextRetryIn() const {
  DWORD next = INFINITE;
  const DWORD now = GetTickCount();
  for (const Outgoing& outgoing : unsent_) {
    // The signed difference survives a tick wrap, and an overdue message gives zero or less and so
    // a wait of 0.
    const LONG left = static_cast<LONG>(outgoing.dueAt - now);
    next = std::min<DWORD>(next, left > 0 ? static_cast<DWORD>(left) : 0);
  }
  return next;
}

void SimulatedDevice::RetrySends() {
  if (unsent_.empty()) return;
  const DWORD now = GetTickCount();
  std::deque<Outgoing> waiting;
  // Hand may append to unsent_ again, so the loop works on a separate queue; a message that fails
  // now waits for a later turn instead of being retried in this one.
  waiting.swap(unsent_);
  while (!waiting.empty()) {
    Outgoing outgoing = std::move(waiting.front());
    waiting.pop_front();
    if (!admin::Exists(outgoing.message)) {
      ++counters_.vanished;  // taken out of the Outbox while it waited
    } else if (static_cast<LONG>(outgoing.dueAt - now) > 0) {
      unsent_.push_back(std::move(outgoing));
    } else {
      Hand(std::move(outgoing));
    }
  }
  DeviceLockHold hold(lock_);
  // Needed even though Hand updates the number, because accepted and vanished messages shrink the
  // queue without doing so.
  retrying_ = unsent_.size();
}

void SimulatedDevice::FinishSent(admin::ObjectId message) {
  // Gone for good when the sender asked for that, else kept sent.
  const ULONG id = admin::NamedPropId(id_, PS_MAPI, u"Wavepost:DeleteAfterSend");
  // An id of 0 means the store has no such named property, so the message is kept.
  const std::optional<admin::Prop> deleteAfterSend =
      id != 0 ? admin::GetProp(message, PROP_TAG(PT_BOOLEAN, id)) : std::nullopt;
  if (deleteAfterSend && deleteAfterSend->type() == PT_BOOLEAN && deleteAfterSend->AsBool()) {
    admin::DeleteObject(message);
    ++counters_.deletedAfterSend;
  } else {
    const LONG flags = admin::GetLong(message, PR_MESSAGE_FLAGS).value_or(0);
    // Clears the one bit and keeps the others: flags 0x9 become 0x1.
    admin::SetProps(
        message, {admin::Prop::Long(PR_MESSAGE_FLAGS, flags & ~static_cast<LONG>(MSGFLAG_UNSENT))});
    admin::MoveMessage(message, admin::SpecialFolder(id_, admin::Special::kSentItems));
    ++counters_.movedToSentItems;
  }
  ++counters_.sent;
}

DWORD SimulatedDevice::WindowThread(void* self) {
  ce::testing::SetCurrentThreadName("device window");
  auto* device = static_cast<SimulatedDevice*>(self);
  // A second device finds the class registered already; its window still works.
  RegisterClassW(kSyncWindowClass, &SimulatedDevice::WindowProcedure);
  // The device travels as the window's user data, where WindowProcedure finds it again.
  HWND window = CreateWindowW(kSyncWindowClass, kSyncWindowClass, device);
  MSG msg{};
  // Touching the queue makes it exist before Stop can post to it.
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  // Written before the event is set, because Start and Stop read it once their wait returns. A
  // failure is signalled too, or both would wait for good.
  device->windowMade_ = window != nullptr;
  SetEvent(device->ready_);
  if (window == nullptr) return 1;
  // Ends on WM_QUIT, which returns 0, and on an error, which returns -1.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  // A window can be destroyed only by the thread that created it, so this is not left to Stop.
  DestroyWindow(window);
  return 0;
}

// Runs on the window thread and only asks for a pass, so whoever sends the message does not wait
// for the synchronisation itself.
LRESULT SimulatedDevice::WindowProcedure(HWND window, UINT message, WPARAM, LPARAM) {
  if (message != kSyncWindowMessage) return 0;
  auto* device = static_cast<SimulatedDevice*>(GetWindowUserData(window));
  if (device == nullptr) return 0;
  ++device->counters_.windowMessages;
  device->RequestPass();
  return 0;
}

}  // namespace device
