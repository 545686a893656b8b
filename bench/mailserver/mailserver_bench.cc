// The device on a real mail server, measured: N messages sent with SendInBody to the device's
// own address go out by SMTP submission through a private Dovecot + OpenSMTPD, come back over
// IMAP into the store and are delivered to the listener. Then, on the same server instance and
// another account, a plain libetpan client (no store, no library) sends and fetches the same
// count, the yardstick. Prints both (messages per second from first send to last delivery,
// p50/p99 of send -> delivery) as a table, and adds them to the benchmarks' JSON when argv[2]
// names it. Where the servers cannot start it prints a line saying so and succeeds.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "plain_client.h"
#include "platform/ce/kernel.h"
#include "platform/device/default_device.h"
#include "platform/device/far_end.h"
#include "platform/device/text_encoding.h"
#include "platform/mailserver/mail_server_system.h"
#include "server_figures.h"
#include "sim_server.h"
#include "tarnmail.h"

namespace {

using Clock = std::chrono::steady_clock;

// Messages on their way at once, at most (argv[3] sets another): as many as the library's
// intake queue holds, so that each is taken up from its notification. Submission is one
// message after another at about 4-5 ms each, so this many keep the sender busy while earlier
// ones cross; more only wait in the Outbox, and overflow the queue into searches.
constexpr std::size_t kWindow = 64;

struct Run {
  CRITICAL_SECTION lock;
  HANDLE done = nullptr;
  HANDLE progress = nullptr;
  std::vector<Clock::time_point> sentAt;
  std::vector<double> latencyMs;
  std::vector<bool> seen;
  std::size_t delivered = 0;
  std::size_t duplicates = 0;
  Clock::time_point last;
};
Run* theRun = nullptr;

int32_t Filter(const TarnmailChar* key) {
  return key != nullptr && std::u16string(key) == u"bench" ? 0 : 2;
}

int32_t Deliver(IncomingMessage*, const TarnmailChar*, const TarnmailChar* subject,
                const TarnmailChar*, uint32_t, uint32_t, uint32_t) {
  const Clock::time_point now = Clock::now();
  const std::string text = device::Utf16ToUtf8(subject != nullptr ? subject : u"");
  const std::size_t index = std::strtoul(text.c_str() + 3, nullptr, 10);
  Run& run = *theRun;
  EnterCriticalSection(&run.lock);
  if (index < run.seen.size() && !run.seen[index]) {
    run.seen[index] = true;
    run.latencyMs.push_back(
        std::chrono::duration<double, std::milli>(now - run.sentAt[index]).count());
    run.last = now;
    if (++run.delivered == run.seen.size()) SetEvent(run.done);
    SetEvent(run.progress);
  } else {
    ++run.duplicates;
  }
  LeaveCriticalSection(&run.lock);
  return 1;  // consumed, delete: the removal goes to the server too
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

double Rate(std::size_t delivered, double seconds) {
  return seconds > 0 ? static_cast<double>(delivered) / seconds : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1000;
  const std::size_t window = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : kWindow;
  if (count == 0) return 0;
  sim::ServerMode server;
  std::string error;
  if (!server.Prepare("auto", &error)) {
    std::printf("mail-server bench skipped: %s\n", error.c_str());
    return 0;
  }
  const mailserver::ServerSettings settings = server.SettingsFor("device");
  device::DeviceOptions options;
  options.ownAddress = settings.address;
  // The device's pass stands for a server round trip on its own; here the round trips are
  // the real ones of the IMAP thread.
  options.passDuration = 0;
  if (std::getenv("BENCH_LOCAL") == nullptr) {
    options.mailSystem = [settings] {
      return std::make_unique<mailserver::MailServerSystem>(settings);
    };
  }
  device::SetDefaultDeviceOptions(options);

  Run run;
  InitializeCriticalSection(&run.lock);
  run.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  run.progress = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  run.sentAt.resize(count);
  run.seen.assign(count, false);
  theRun = &run;
  if (InitializeTransport() < 0) {
    std::printf("mail-server bench: InitializeTransport failed\n");
    return 1;
  }
  TarnmailResult registered = 0;
  ListenerHandle listener = RegisterListener(&Deliver, &Filter, &registered);
  // The application frames its payload; the library finds it between the markers.
  const std::u16string payload = device::Utf8ToUtf16(device::kPayloadStartMarker) +
                                 std::u16string(200, u'x') +
                                 device::Utf8ToUtf16(device::kPayloadEndMarker);
  const Clock::time_point start = Clock::now();
  std::size_t failed = 0;
  std::size_t searches = 0;
  for (std::size_t i = 0; i < count; ++i) {
    for (;;) {
      EnterCriticalSection(&run.lock);
      const std::size_t delivered = run.delivered;
      LeaveCriticalSection(&run.lock);
      if (i - failed - delivered < window) break;
      if (WaitForSingleObject(run.progress, 500) != WAIT_OBJECT_0) {
        ScheduleMessageSearch(0);  // as an application does when answers stall
        ++searches;
      }
    }
    const std::u16string subject = u"SM:" + device::Utf8ToUtf16(std::to_string(i)) + u";CN=bench;";
    EnterCriticalSection(&run.lock);
    run.sentAt[i] = Clock::now();
    LeaveCriticalSection(&run.lock);
    if (SendInBody(u"device@localhost", subject.c_str(), u"IPM.Note.Custom.ServiceEmail",
                   payload.data(), static_cast<uint32_t>(payload.size())) < 0) {
      ++failed;
    }
  }
  const DWORD patience = static_cast<DWORD>(std::min<std::size_t>(600000, 30000 + count * 100));
  // As the simulator's application does: answers that are late may lie where no
  // notification pointed the library, so a stall asks it for a search.
  bool all = false;
  std::size_t before = 0;
  const DWORD waitStart = GetTickCount();
  while (!all && GetTickCount() - waitStart < patience) {
    all = WaitForSingleObject(run.done, 500) == WAIT_OBJECT_0;
    EnterCriticalSection(&run.lock);
    const std::size_t now = run.delivered;
    LeaveCriticalSection(&run.lock);
    if (!all && now == before) {
      ScheduleMessageSearch(0);
      ++searches;
    }
    before = now;
  }
  if (!all && device::DefaultDevice() != nullptr) {
    std::size_t missing = 0;
    EnterCriticalSection(&run.lock);
    while (missing < count && run.seen[missing]) ++missing;
    LeaveCriticalSection(&run.lock);
    const std::u16string subject = u"SM:" + device::Utf8ToUtf16(std::to_string(missing)) + u";";
    std::printf("not all delivered; message %zu: %s\n", missing,
                device::DefaultDevice()->Locate(subject).c_str());
  }
  EnterCriticalSection(&run.lock);
  const double seconds = std::chrono::duration<double>(run.last - start).count();
  const std::size_t delivered = run.delivered;
  const std::vector<double> latencies = run.latencyMs;
  const std::size_t duplicates = run.duplicates;
  LeaveCriticalSection(&run.lock);
  if (listener != nullptr) UnregisterListener(listener);
  UninitializeTransport();
  device::RetireDefaultDevice();
  std::printf(
      "mail server, device to device, %zu in flight: %zu of %zu delivered (%zu send failures, %zu "
      "duplicates, %zu searches after a stall) in %.2f s\n",
      window, delivered, count, failed, duplicates, searches, seconds);

  // The yardstick, on the same server instance, right after.
  const bench_mail::PlainRun plain =
      bench_mail::RunPlainClient(server.SettingsFor("echo"), count, patience);
  server.TearDown();
  if (!plain.error.empty()) std::printf("plain client: %s\n", plain.error.c_str());
  std::printf(
      "plain libetpan client: %zu of %zu fetched (%zu duplicates) in %.2f s, the submissions "
      "alone in %.2f s\n",
      plain.received, count, plain.duplicates, plain.seconds, plain.sendSeconds);

  const bench_mail::Figures figures = {
      {"device to device: messages per second", "msg/s", Rate(delivered, seconds),
       Rate(plain.received, plain.seconds), true},
      {"device to device: SendInBody -> DeliveryCallback p50", "ms", Percentile(latencies, 0.5),
       Percentile(plain.latencyMs, 0.5), false},
      {"device to device: SendInBody -> DeliveryCallback p99", "ms", Percentile(latencies, 0.99),
       Percentile(plain.latencyMs, 0.99), false},
  };
  bench_mail::PrintFigures(figures);
  if (argc > 2) bench_mail::AddFigures(argv[2], figures);
  theRun = nullptr;
  return all && failed == 0 && plain.error.empty() ? 0 : 1;
}
