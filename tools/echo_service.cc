#include "echo_service.h"

#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "echo_mail_system.h"
#include "platform/ce/kernel.h"
#include "platform/device/default_device.h"
#include "platform/device/device_clock.h"
#include "platform/device/text_encoding.h"
#include "platform/mailserver/imap_client.h"
#include "tarnmail.h"

namespace echo {
namespace {

constexpr int kSendAttempts = 20;
constexpr DWORD kStopPatienceMs = 15000;  // for answers and removals still on their way

struct Taken {
  std::u16string sender, subject, messageClass;
  std::string payload, entryId;
  std::uint32_t kind = 0;
};

struct Pending {
  Taken message;
  std::string to, subject;  // the answer's key in the tracker
};

// Shared with the listener's callbacks, which run on the library's threads.
struct Shared {
  CRITICAL_SECTION lock;
  HANDLE wake = nullptr;
  std::u16string key;
  std::deque<Taken> queue;
  // Every store entry taken so far: a message stays in the store until its answer is out, and
  // a later search may offer it again meanwhile; it is answered once.
  std::set<std::string> taken;
  std::uint64_t received = 0;
};

Shared* shared = nullptr;

int32_t Filter(const TarnmailChar* channelKey) {
  return channelKey != nullptr && shared->key == channelKey ? 0 : 2;
}

int32_t Deliver(IncomingMessage* message, const TarnmailChar* sender, const TarnmailChar* subject,
                const TarnmailChar* messageClass, uint32_t payloadLength, uint32_t entryIdLength,
                uint32_t payloadKind) {
  Taken taken;
  taken.payload.resize(payloadLength);
  taken.entryId.resize(entryIdLength);
  if (GetMessageData(message, taken.payload.data(), payloadLength, taken.entryId.data(),
                     entryIdLength) != 1) {
    return 3;  // not consumed: offered again later
  }
  if (IsDeleted(message) != 0) return 0;  // removed by us already
  taken.sender = sender ? sender : u"";
  taken.subject = subject ? subject : u"";
  taken.messageClass = messageClass ? messageClass : u"";
  taken.kind = payloadKind;
  EnterCriticalSection(&shared->lock);
  if (shared->taken.insert(taken.entryId).second) {
    shared->queue.push_back(std::move(taken));
    ++shared->received;
  }
  LeaveCriticalSection(&shared->lock);
  SetEvent(shared->wake);
  return 0;
}

bool StopRequested(const sigset_t& signals) {
  timespec zero{};
  return sigtimedwait(&signals, nullptr, &zero) > 0;
}

void LogLine(const Options& options, const std::string& line) {
  if (options.verbose) std::fprintf(stderr, "tarnmail-echo: %s\n", line.c_str());
}

std::string Describe(const Taken& message) {
  const char* form = (message.kind & TARNMAIL_PAYLOAD_ATTACHMENT) != 0 ? "attachment"
                     : (message.kind & TARNMAIL_PAYLOAD_HTML) != 0     ? "html body"
                                                                       : "body";
  return device::Utf16ToUtf8(message.subject) + " from " + device::Utf16ToUtf8(message.sender) +
         ": " + form + ", " + std::to_string(message.payload.size()) + " bytes";
}

HRESULT SendAnswer(const Taken& message) {
  HRESULT hr = E_FAIL;
  for (int attempt = 0; attempt < kSendAttempts && FAILED(hr); ++attempt) {
    if (attempt > 0) Sleep(50);
    if ((message.kind & TARNMAIL_PAYLOAD_ATTACHMENT) != 0) {
      hr = SendAsAttachment(message.sender.c_str(), message.subject.c_str(),
                            message.messageClass.c_str(), message.payload.data(),
                            static_cast<uint32_t>(message.payload.size()), u"message.dat");
    } else {
      const std::u16string text = (message.kind & TARNMAIL_PAYLOAD_WIDE) != 0
                                      ? device::BytesToUtf16(message.payload)
                                      : device::Utf8ToUtf16(message.payload);
      hr = SendInBody(message.sender.c_str(), message.subject.c_str(), message.messageClass.c_str(),
                      text.data(), static_cast<uint32_t>(text.size()));
    }
  }
  return hr;
}

}  // namespace

bool RunEcho(const Options& options, const sigset_t& stopSignals, Counts* counts,
             std::string* error) {
  const mailserver::ServerSettings& settings = options.settings;
  // The login is tried first, so that a wrong password or an unreachable server is named.
  {
    std::optional<std::string> password = mailserver::ReadPassword(settings, error);
    if (!password) return false;
    mailserver::ImapClient imap(settings, *password);
    if (imap.Connect(error) != mailserver::ImapStatus::kOk) return false;
  }
  // No state file: the device's store lives in this process only, so a restarted echo must
  // see again whatever is still on the server, which is what it has not finished with.
  mailserver::ServerSettings deviceSettings = settings;
  deviceSettings.stateDir.clear();
  auto tracker = std::make_shared<OutTracker>();
  device::DeviceOptions deviceOptions;
  deviceOptions.ownAddress = settings.address;
  deviceOptions.passInterval = 100;
  deviceOptions.passDuration = 0;  // the simulated server round trip: here the real ones are made
  deviceOptions.mailSystem = [deviceSettings, tracker] {
    return std::make_unique<EchoMailSystem>(deviceSettings, tracker);
  };
  device::RetireDefaultDevice();
  device::SetDefaultDeviceOptions(deviceOptions);
  device::UseVirtualClock(false);  // the mail server's sockets wait on the real clock

  auto state = std::make_unique<Shared>();
  InitializeCriticalSection(&state->lock);
  state->wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  state->key = device::Utf8ToUtf16(options.channelKey);
  shared = state.get();

  HRESULT hr = InitializeTransport();
  ListenerHandle listener = nullptr;
  if (FAILED(hr)) {
    device::SimulatedDevice* theDevice = device::DefaultDevice();
    *error = "InitializeTransport failed" +
             (theDevice && !theDevice->LastError().empty() ? ": " + theDevice->LastError() : "");
  } else {
    TarnmailResult registered = E_FAIL;
    listener = RegisterListener(&Deliver, &Filter, &registered);
    if (listener == nullptr || FAILED(registered)) {
      *error = "RegisterListener failed";
      listener = nullptr;
    }
  }
  const bool started = listener != nullptr;
  if (started && !options.quiet) {
    std::fprintf(stderr, "tarnmail-echo: answering \"%s\" as %s\n", options.channelKey.c_str(),
                 settings.address.c_str());
  }

  std::vector<Pending> pending;
  auto confirm = [&] {
    for (auto it = pending.begin(); it != pending.end();) {
      if (!tracker->TakeAccepted(it->to, it->subject)) {
        ++it;
        continue;
      }
      DeleteMessageFromStore(it->message.entryId.data(),
                             static_cast<uint32_t>(it->message.entryId.size()),
                             options.move ? 0 : 1);
      ++counts->answered;
      LogLine(options, "answered " + Describe(it->message) +
                           (options.move ? ", moved to the wastebasket" : ", deleted"));
      it = pending.erase(it);
    }
  };
  bool stopping = !started;
  while (!stopping) {
    std::deque<Taken> taken;
    EnterCriticalSection(&state->lock);
    taken.swap(state->queue);
    LeaveCriticalSection(&state->lock);
    for (Taken& message : taken) {
      const std::string from = device::Utf16ToUtf8(message.sender);
      // Reports and our own mail are never answered: an answer to either could loop.
      if (message.messageClass.rfind(u"REPORT.", 0) == 0 || from == settings.address ||
          from.empty() || message.payload.empty()) {
        DeleteMessageFromStore(message.entryId.data(),
                               static_cast<uint32_t>(message.entryId.size()), 1);
        ++counts->skipped;
        LogLine(options, "not answered (a report, our own or empty) " + Describe(message));
        continue;
      }
      if (FAILED(SendAnswer(message))) {
        ++counts->sendFailures;
        LogLine(options, "could not answer " + Describe(message));
        continue;
      }
      pending.push_back({std::move(message), from, {}});
      pending.back().subject = device::Utf16ToUtf8(pending.back().message.subject);
    }
    confirm();
    if (options.stopAfter != 0 && counts->answered >= options.stopAfter) break;
    if (StopRequested(stopSignals)) break;
    WaitForSingleObject(state->wake, 20);
  }

  // A clean stop: the answers already handed to the device go out first and their messages
  // leave the server; what was taken and not answered stays on the server for the next start.
  const DWORD stopStart = GetTickCount();
  while (!pending.empty() && GetTickCount() - stopStart < kStopPatienceMs) {
    confirm();
    if (!pending.empty()) Sleep(20);
  }
  counts->unconfirmed = pending.size();
  while (tracker->RemovalsPending() != 0 && GetTickCount() - stopStart < kStopPatienceMs) {
    Sleep(20);
  }
  counts->removalsPending = tracker->RemovalsPending();
  if (listener != nullptr) UnregisterListener(listener);
  if (SUCCEEDED(hr)) UninitializeTransport();
  device::RetireDefaultDevice();
  EnterCriticalSection(&state->lock);
  counts->received = state->received;
  LeaveCriticalSection(&state->lock);
  shared = nullptr;
  CloseHandle(state->wake);
  DeleteCriticalSection(&state->lock);
  if (started && !options.quiet) {
    std::fprintf(stderr,
                 "tarnmail-echo: stopped: %llu received, %llu answered, %llu not answered, "
                 "%llu answers unconfirmed\n",
                 static_cast<unsigned long long>(counts->received),
                 static_cast<unsigned long long>(counts->answered),
                 static_cast<unsigned long long>(counts->skipped + counts->sendFailures),
                 static_cast<unsigned long long>(counts->unconfirmed));
  }
  return started;
}

std::string CountsJson(const Options& options, const Counts& counts) {
  auto n = [](std::uint64_t v) { return std::to_string(v); };
  return "{\"address\":\"" + options.settings.address + "\",\"channelKey\":\"" +
         options.channelKey + "\",\"received\":" + n(counts.received) +
         ",\"answered\":" + n(counts.answered) + ",\"skipped\":" + n(counts.skipped) +
         ",\"sendFailures\":" + n(counts.sendFailures) +
         ",\"unconfirmed\":" + n(counts.unconfirmed) +
         ",\"removalsPending\":" + n(counts.removalsPending) + "}\n";
}

}  // namespace echo
