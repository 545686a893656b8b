/*
 * Runs the whole simulation: it builds the messages, sets up a fresh default device, starts the
 * library with a listener, sends through a limited window and gathers the results into a Report.
 * The sending thread and Deliver, which the library calls on its own threads, share one RunState;
 * its lock guards the counts and message states, and its event wakes the sender after each
 * delivery. Order matters at both ends: the state must be in place before the listener is
 * registered, and the listener and transport go down before that state is released.
 */
#include "sim_run.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>

#include "platform/ce/kernel.h"
#include "platform/device/default_device.h"
#include "platform/device/device_clock.h"
#include "platform/device/text_encoding.h"
#include "sim_payload.h"
#ifdef TARNMAIL_MAILSERVER
#include "sim_server.h"
#endif
#include "tarnmail.h"

namespace sim {
namespace {

constexpr char16_t kChannelKey[] = u"tarnmail-sim";
constexpr char16_t kFarEnd[] = u"echo@localhost";
// The far end of this run: kFarEnd, or the server mode's.
std::u16string farEnd = kFarEnd;
constexpr DWORD kStallMs = 10000;  // no answer for this long: ask for a search
// With a 10 ms pause before each repeat, a message that keeps failing costs 199 pauses, about two
// seconds of the run's clock.
constexpr int kSendAttempts = 200;
// Only the first ten problems are kept, so one common cause cannot flood the report.
constexpr std::size_t kProblemsKept = 10;

// Payload, subject and class are set before the library starts and then only read, so Send may use
// them without the lock. The fields from sentAt on are changed under the lock.
struct Message {
  Payload payload;
  std::u16string subject;
  std::u16string messageClass;
  DWORD sentAt = 0;
  bool sent = false;
  std::uint32_t deliveries = 0;
  bool verified = false;
  bool damaged = false;
  std::vector<EarlierDelivery> earlier;  // every delivery so far
};

// Shared with the listener's callbacks, which run on the library's threads.
struct RunState {
  CRITICAL_SECTION lock;
  // An auto-reset event: several deliveries may collapse into one wake-up, so the sender reads the
  // counts again and does not count signals.
  HANDLE progress = nullptr;
  std::vector<Message> messages;
  std::vector<double> rtts;
  std::uint32_t answered = 0;
  std::uint32_t duplicated = 0;
  // Drives the alternation of Deliver's return value; answers offered again from the wastebasket
  // are left out of it.
  std::uint32_t deliveries = 0;
  std::uint32_t alreadyConsumed = 0;
  DuplicateCauses duplicates;
  DWORD clockStart = 0;
  DWORD lastAnswer = 0;
  // Set only while the device may be questioned; Deliver skips the cause of a repeat when it is
  // null.
  const device::SimulatedDevice* device = nullptr;
  std::vector<std::string> problems;
};

// The callbacks have no parameter for a context, so they find their run here. This allows one run
// at a time in the process.
RunState* theRun = nullptr;

// The caller holds the lock.
void Problem(RunState& run, std::string text) {
  if (run.problems.size() < kProblemsKept) run.problems.push_back(std::move(text));
}

// "SM:<index>;CN=tarnmail-sim;"
bool IndexOf(const TarnmailChar* subject, std::uint32_t* index) {
  if (subject == nullptr) return false;
  const std::u16string text(subject);
  if (text.rfind(u"SM:", 0) != 0) return false;
  std::uint64_t value = 0;
  std::size_t i = 3;
  // Stops after ten digits, so value cannot overflow before it is compared with the 32-bit limit.
  // "SM:42;CN=tarnmail-sim;" gives 42; "SM:;" has no digits and "SM:42" no semicolon, so both are
  // refused.
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9' && i < 13; ++i) {
    value = value * 10 + (text[i] - u'0');
  }
  if (i == 3 || i >= text.size() || text[i] != u';' || value > 0xFFFFFFFFu) return false;
  *index = static_cast<std::uint32_t>(value);
  return true;
}

// Gives 0 for exactly this program's key and 2 for any other, null included; the comparison is
// case-sensitive.
int32_t Filter(const TarnmailChar* channelKey) {
  return channelKey != nullptr && std::u16string(channelKey) == kChannelKey ? 0 : 2;
}

// Sorts each delivery into one of three cases: not from this run, a repeat, or a first answer.
// Only a first answer is checked against what was sent and counted as answered; the return value
// tells the library what to do with the message.
int32_t Deliver(IncomingMessage* message, const TarnmailChar* sender, const TarnmailChar* subject,
                const TarnmailChar* messageClass, uint32_t payloadLength, uint32_t entryIdLength,
                uint32_t payloadKind) {
  RunState& run = *theRun;
  // The data is copied out before the lock is taken, so a large payload does not hold up the
  // sender.
  std::string payload(payloadLength, '\0');
  std::string entryId(entryIdLength, '\0');
  const bool copied =
      GetMessageData(message, payload.data(), payloadLength, entryId.data(), entryIdLength) == 1;
  // A message this application moved to the wastebasket can be offered again (a record made
  // before the move found it there); it was consumed already.
  const bool inWastebasket = IsDeleted(message) != 0;
  // Read before waiting for the lock, so that the wait does not lengthen the measured round trip.
  const DWORD now = GetTickCount();
  EnterCriticalSection(&run.lock);
  std::uint32_t index = 0;
  // Alternates 1 and 2 so that both ways of removing an answer are used in one run.
  int32_t answer = run.deliveries % 2 == 0 ? 1 : 2;
  // IndexOf refuses a null subject, so the branches below may use it unchecked. The range test
  // must come before the element is read.
  if (!IndexOf(subject, &index) || index >= run.messages.size() || !run.messages[index].sent) {
    Problem(run, "an answer nobody sent: " + device::Utf16ToUtf8(subject ? subject : u""));
    ++run.deliveries;
  } else if (Message& sent = run.messages[index]; !sent.earlier.empty()) {
    // Seen before: the application knows this answer already and takes it out of the way
    // again, unless it lies in the wastebasket already.
    const std::vector<char> id(entryId.begin(), entryId.end());
    // Counted before this delivery joins earlier, which must hold only the previous ones here.
    if (run.device != nullptr) {
      CountDuplicate(*run.device, sent.subject, sent.earlier, id, &run.duplicates);
    }
    if (inWastebasket) {
      ++run.alreadyConsumed;
      answer = 0;
    } else {
      ++run.duplicated;
      ++run.deliveries;
    }
    ++sent.deliveries;
    sent.earlier.push_back({id, answer, now});
  } else {
    ++run.deliveries;
    std::string why;
    // The checks run until the first one fails, so the problem text names only that one.
    bool good = copied;
    if (!copied) why = "GetMessageData failed";
    if (good && (sender == nullptr || std::u16string(sender) != farEnd)) {
      good = false;
      why = "sender " + device::Utf16ToUtf8(sender ? sender : u"(none)");
    }
    if (good && std::u16string(subject) != sent.subject) {
      good = false;
      why = "subject " + device::Utf16ToUtf8(subject);
    }
    if (good && (messageClass == nullptr || std::u16string(messageClass) != sent.messageClass)) {
      good = false;
      why = "class " + device::Utf16ToUtf8(messageClass ? messageClass : u"(none)");
    }
    if (good) good = CheckPayload(sent.payload, payload, payloadKind, &why);
    ++sent.deliveries;
    sent.earlier.push_back({std::vector<char>(entryId.begin(), entryId.end()), answer, now});
    ++run.answered;
    run.lastAnswer = now;
    // Unsigned subtraction stays right even if the tick counter wraps between the two readings.
    run.rtts.push_back(static_cast<double>(now - sent.sentAt));
    // The first delivery decides for good: it is either verified or damaged, and repeats do not
    // change that.
    sent.verified = good;
    sent.damaged = !good;
    if (!good) Problem(run, "message " + std::to_string(index) + ": " + why);
  }
  LeaveCriticalSection(&run.lock);
  // Signalled after the lock is released, so the woken sender does not run straight into it.
  SetEvent(run.progress);
  return answer;
}

// Handed over and still in a folder the library searches: its removal has not happened.
bool StillIncoming(const device::SimulatedDevice& device, const Message& message) {
  // Each delivery has its own entry id, and a message counts as soon as one of them is still in
  // place.
  for (const EarlierDelivery& delivery : message.earlier) {
    if (device.PlaceOf(delivery.entryId.data(), delivery.entryId.size()) ==
        device::SimulatedDevice::Place::kIncoming) {
      return true;
    }
  }
  return false;
}

device::BodyForm AnswerForm(Form form) {
  switch (form) {
    case Form::kUtf16Body:
      return device::BodyForm::kUtf16;
    case Form::kHtml:
      return device::BodyForm::kHtml;
    case Form::kRawMime:
      return device::BodyForm::kRawMime;
    // Covers the 8-bit form and also attachments, for which no body form is defined.
    default:
      return device::BodyForm::k8Bit;
  }
}

double Percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at =
      static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

// Called repeatedly on the same Report, so it sets or recounts everything and adds to nothing left
// from before. The caller holds the lock. Counts such as sent and retries belong to RunSimulation
// and are not touched.
void Fill(const RunState& run, Report* report) {
  report->answered = run.answered;
  report->duplicated = run.duplicated;
  report->alreadyConsumed = run.alreadyConsumed;
  report->duplicates = run.duplicates;
  report->lastAnswerMs = run.answered > 0 ? run.lastAnswer - run.clockStart : 0;
  report->verified = 0;
  report->damaged = 0;
  for (std::uint32_t& count : report->verifiedByForm) count = 0;
  for (const Message& message : run.messages) {
    report->verified += message.verified ? 1 : 0;
    if (message.verified) ++report->verifiedByForm[static_cast<int>(message.payload.form)];
    report->damaged += message.damaged ? 1 : 0;
  }
  report->problems = run.problems;
}

// Sends one message, again after each transient failure.
HRESULT Send(Message& message, Report* report) {
  HRESULT hr = E_FAIL;
  // Any negative result is tried again without looking at its code, and the last one is returned
  // if no attempt succeeds. The lock must not be held here, since Deliver may need it while the
  // call is running.
  for (int attempt = 0; attempt < kSendAttempts; ++attempt) {
    if (attempt > 0) {
      ++report->retries;
      Sleep(10);
    }
    if (message.payload.form == Form::kAttachment) {
      hr = SendAsAttachment(farEnd.c_str(), message.subject.c_str(), message.messageClass.c_str(),
                            message.payload.bytes.data(),
                            static_cast<uint32_t>(message.payload.bytes.size()), u"message.dat");
    } else {
      hr = SendInBody(farEnd.c_str(), message.subject.c_str(), message.messageClass.c_str(),
                      message.payload.body.data(),
                      static_cast<uint32_t>(message.payload.body.size()));
    }
    if (hr >= 0) return hr;
  }
  return hr;
}

}  // namespace

// A failed step does not return early: it sets setupError, the sending is skipped, and the
// teardown below still runs for whatever was started.
Report RunSimulation(const Options& options, const Progress& progress) {
  // Wall time comes from the steady clock, because the run's own clock may be virtual.
  const auto wallStart = std::chrono::steady_clock::now();
  Report report;
  report.messages = options.messages;
  report.virtualClock = options.virtualClock;

  auto run = std::make_unique<RunState>();
  InitializeCriticalSection(&run->lock);
  // One generator makes all payloads in index order, so the same seed, forms, size and count give
  // the same messages.
  std::mt19937 random(options.seed);
  // An empty list falls back to the defaults; the modulo below would otherwise divide by zero.
  const std::vector<Form> forms = options.forms.empty() ? Options{}.forms : options.forms;
  // Sized once before any callback can run; growing it later would invalidate the references that
  // both threads hold.
  run->messages.resize(options.messages);
  farEnd = kFarEnd;
  bool askForms = false;  // a far end in another process is told each answer's form
#ifdef TARNMAIL_MAILSERVER
  if (ServerMode* server = ServerMode::Current()) {
    farEnd = device::Utf8ToUtf16(server->FarEndAddress());
    askForms = server->ExternalFarEnd();
  }
#endif
  for (std::uint32_t i = 0; i < options.messages; ++i) {
    Message& message = run->messages[i];
    message.payload = MakePayload(i, forms[i % forms.size()], options.payloadSize, random);
    message.subject =
        u"SM:" + device::Utf8ToUtf16(std::to_string(i)) + u";CN=" + kChannelKey + u";";
    // An attachment has no body form to ask for, so its subject stays without the AF field.
    if (askForms && message.payload.form != Form::kAttachment) {
      message.subject +=
          u"AF=" + device::Utf8ToUtf16(device::BodyFormName(AnswerForm(message.payload.form))) +
          u";";
    }
    // Every third one as a plain note, to carry the other class both ways.
    message.messageClass = i % 3 == 2 ? u"IPM.Note" : u"IPM.Note.Custom.ServiceEmail";
  }

  // A fresh default device: the far end answers each message in the form it was given.
  device::RetireDefaultDevice();
  device::DeviceOptions deviceOptions;
  deviceOptions.partialShare = options.partialShare;
  deviceOptions.seed = options.seed;
  deviceOptions.osMajorVersion = options.osMajor;
  deviceOptions.osMinorVersion = options.osMinor;
  // The device's callback shares ownership of its own list, so it needs neither the lock nor the
  // lifetime of RunState.
  auto answerForms = std::make_shared<std::vector<Form>>();
  for (const Message& message : run->messages) answerForms->push_back(message.payload.form);
  deviceOptions.chooseAnswerForm = [answerForms](const std::u16string& subject) {
    std::uint32_t index = 0;
    if (!IndexOf(subject.c_str(), &index) || index >= answerForms->size()) {
      return device::BodyForm::k8Bit;
    }
    return AnswerForm((*answerForms)[index]);
  };
#ifdef TARNMAIL_MAILSERVER
  if (ServerMode* server = ServerMode::Current()) {
    std::string error;
    if (!server->SetUpDevice(&deviceOptions, &error)) report.setupError = "mail server: " + error;
  }
#endif
  device::SetDefaultDeviceOptions(deviceOptions);

  // Remembered so that the caller's clock can be put back at the end. The switch comes before the
  // first GetTickCount, so that all times of the run are from the same clock.
  const bool clockWas = device::VirtualClockInUse();
  device::UseVirtualClock(options.virtualClock);
  const DWORD clockStart = GetTickCount();
  const DWORD timeout = TimeoutMs(options);
  run->clockStart = clockStart;
  // Auto-reset and not yet signalled. A signal set while the sender is busy stays until its next
  // wait, so no delivery goes unnoticed.
  run->progress = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Has to precede RegisterListener, since Deliver uses the pointer without testing it.
  theRun = run.get();

  HRESULT hr = E_FAIL;
  // After an earlier set-up error the loop is not entered and hr stays E_FAIL, so the transport is
  // neither started nor shut down.
  for (int attempt = 0; attempt < 5 && hr < 0 && report.setupError.empty(); ++attempt) {
    if (attempt > 0) ++report.retries;
    hr = InitializeTransport();
  }
  ListenerHandle listener = nullptr;
  if (hr >= 0) {
    TarnmailResult registered = E_FAIL;
    listener = RegisterListener(&Deliver, &Filter, &registered);
    if (listener == nullptr || registered < 0) {
      // hr is still a success here, so the transport that did start is shut down below.
      report.setupError = "RegisterListener failed";
      listener = nullptr;
    }
  } else if (report.setupError.empty()) {
    report.setupError = "InitializeTransport failed";
  }
  device::SimulatedDevice* theDevice = device::DefaultDevice();
  if (report.setupError.empty() && theDevice == nullptr) report.setupError = "no default device";

  if (report.setupError.empty()) {
    // Faults begin only now, so initialisation and registration run without this run's share of
    // them.
    theDevice->SetFaultShare(options.faultShare);
    // The listener is registered already, so Deliver may be reading this pointer.
    EnterCriticalSection(&run->lock);
    run->device = theDevice;
    LeaveCriticalSection(&run->lock);
    bool faulting = options.faultShare > 0;
    std::uint32_t next = 0;
    std::uint32_t answeredBefore = 0;
    DWORD lastProgress = GetTickCount();
    for (;;) {
      EnterCriticalSection(&run->lock);
      const std::uint32_t answered = run->answered;
      LeaveCriticalSection(&run->lock);
      // A message that could not be sent awaits no answer and holds no place in the window.
      auto inFlight = [&] { return report.sent > answered ? report.sent - answered : 0; };
      // The count of answers is the one read at the top of this turn. Answers that arrive
      // meanwhile only make the true number in flight smaller, so the window is not exceeded. With
      // 20 sent, 6 answered and a limit of 16, two more go out.
      while (next < options.messages && inFlight() < options.inFlight) {
        Message& message = run->messages[next++];
        // Stamped before the send: the answer may come back before the call returns.
        EnterCriticalSection(&run->lock);
        message.sentAt = GetTickCount();
        // Deliver treats an answer to an unsent message as one nobody sent, so the flag must also
        // be set before the call.
        message.sent = true;
        LeaveCriticalSection(&run->lock);
        if (Send(message, &report) >= 0) {
          ++report.sent;
        } else {
          EnterCriticalSection(&run->lock);
          // Taken back so that the message is not later counted as unanswered.
          message.sent = false;
          Problem(*run, "message " + std::to_string(next - 1) + " could not be sent");
          LeaveCriticalSection(&run->lock);
          ++report.sendFailures;
        }
      }
      const DWORD now = GetTickCount();
      // Tested once a turn, so the faults may end somewhat after the requested time.
      if (faulting && options.faultsUntilMs != 0 && now - clockStart >= options.faultsUntilMs) {
        theDevice->SetFaultShare(0);
        faulting = false;
      }
      if (answered != answeredBefore) {
        answeredBefore = answered;
        lastProgress = now;
      }
      // Tested before the time-out, so a run found complete on a late turn does not count as timed
      // out. It also ends a run in which every send failed, as both counts are then 0.
      if (next == options.messages && answered >= report.sent) break;
      if (now - clockStart >= timeout) {
        report.timedOut = true;
        break;
      }
      // Answers that are late may lie in a folder nobody looked at again: ask for a search.
      if (now - lastProgress >= kStallMs) {
        ScheduleMessageSearch(0);
        ++report.searches;
        // Starts the interval again, so that a lasting stall asks for a search every ten seconds
        // and not on every turn.
        lastProgress = now;
      }
      if (progress) {
        EnterCriticalSection(&run->lock);
        Fill(*run, &report);
        LeaveCriticalSection(&run->lock);
        report.clockMs = GetTickCount() - clockStart;
        progress(report);
      }
      // The limit of 1000 ms keeps the loop turning when no answer comes, so that the time-out,
      // the stall and the end of the faults are still noticed.
      WaitForSingleObject(run->progress, 1000);
    }
    // Removals the library tries again are given their time (its retry pass runs every
    // 2000 ms) before the library is shut down and forgets them.
    auto answeredLeft = [&] {
      EnterCriticalSection(&run->lock);
      bool left = false;
      for (const Message& message : run->messages) {
        // Once one is found, the short circuit spares the device further questions.
        left = left || StillIncoming(*theDevice, message);
      }
      LeaveCriticalSection(&run->lock);
      return left;
    };
    // Skipped after a time-out, when the run has already used up its time.
    if (!report.timedOut) theDevice->WaitUntil([&] { return !answeredLeft(); }, 10000);
    // The faults end before the library is shut down, so they cannot hit its teardown.
    theDevice->SetFaultShare(0);
    theDevice->WaitUntil([theDevice] { return theDevice->Idle(); }, 10000);
  }

  // No callback may arrive once RunState is taken apart, so the listener and the transport go
  // first. The device stays a little longer because the questions below still need it.
  if (listener != nullptr) UnregisterListener(listener);
  if (hr >= 0) UninitializeTransport();
  if (theDevice != nullptr) {
    // Where the unanswered ones are, for the report.
    EnterCriticalSection(&run->lock);
    for (std::size_t i = 0; i < run->messages.size(); ++i) {
      const Message& message = run->messages[i];
      // Counted for every message, before those that were delivered or never sent are passed over.
      if (StillIncoming(*theDevice, message)) ++report.leftInStore;
      if (!message.sent || message.deliveries > 0) continue;
      Problem(*run, "message " + std::to_string(i) +
                        " unanswered: " + theDevice->Locate(message.subject));
      CountUndelivered(*theDevice, message.subject, &report.undelivered);
    }
    // Cleared before the device is retired, so that the state keeps no pointer to it.
    run->device = nullptr;
    LeaveCriticalSection(&run->lock);
    const device::DeviceStats stats = theDevice->Stats();
    report.downloadsRequested = stats.downloadsRequested;
    report.partial = stats.partial;
    report.faultsInjected = stats.faultsInjected;
  }
  report.clockMs = GetTickCount() - clockStart;
  device::RetireDefaultDevice();
  theRun = nullptr;

  EnterCriticalSection(&run->lock);
  // Filled once more, because deliveries may have come after the sending loop ended and the
  // unanswered messages have added problems.
  Fill(*run, &report);
  report.rttMedianMs = Percentile(run->rtts, 0.5);
  report.rttP99Ms = Percentile(run->rtts, 0.99);
  for (double rtt : run->rtts) report.roundTripsMs.push_back(static_cast<std::uint32_t>(rtt));
  LeaveCriticalSection(&run->lock);
  // Compared first, since the unsigned difference would wrap if there were more answers than
  // successful sends.
  report.lost = report.sent > report.answered ? report.sent - report.answered : 0;
  CloseHandle(run->progress);
  DeleteCriticalSection(&run->lock);
  device::UseVirtualClock(clockWas);
  report.wallSeconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  // Unlike the calls during the run, this one passes the finished report, with losses, percentiles
  // and wall time.
  if (progress) progress(report);
  return report;
}

}  // namespace sim
