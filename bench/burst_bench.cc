/*
 * Times how long 2,000 numbered messages take to come back to a listener in the process that sent
 * them, and counts losses and duplicates. The benchmark itself only restarts the bench's
 * executable through RunChild and turns the line it prints into counters. In that child,
 * RunBurstChild registers the listener, starts the SendMany threads and waits for an event that
 * OnBurst sets at the last new message. Both sides share the Burst behind g_burst, which must be
 * set before the listener is registered and stay valid until the transport is shut down.
 */
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/burst.h"
#include "bench/figures.h"
#include "frame/library_entry.h"
#include "listeners/listener_registry.h"
#include "platform/ce/kernel.h"
#include "platform/device/default_device.h"
#include "tarnmail.h"

namespace tarnmail::bench {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kThreads = 8;
constexpr int kPerThread = 250;
constexpr int kMessages = kThreads * kPerThread;
// Upper limit of the wait for deliveries, so that a child which lost messages still prints its
// counts instead of hanging.
constexpr DWORD kGiveUpMs = 60000;

// The counters are atomic because the sending threads and the delivery callback update them while
// others run.
struct Burst {
  std::atomic<int> delivered{0};
  std::atomic<int> duplicates{0};
  std::atomic<int> failedSends{0};
  // Made at full size at once, since atomics can be neither copied nor moved and the vector could
  // not grow later. All flags start false.
  std::vector<std::atomic<bool>> seen = std::vector<std::atomic<bool>>(kMessages);
  // Manual reset and initially unset: once the last message sets it, it stays set, even if that
  // happens before RunBurstChild begins to wait.
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Clock::time_point first;
  Clock::time_point last;
};
Burst* g_burst = nullptr;

int32_t FilterBurst(const TarnmailChar* key) {
  return std::u16string_view(key) == u"burst" ? 0 : 2;
}

int32_t OnBurst(IncomingMessage*, const TarnmailChar*, const TarnmailChar* subject,
                const TarnmailChar*, uint32_t, uint32_t, uint32_t) {
  int n = 0;
  // Skips the three characters "SM:" and reads digits up to the semicolon: "SM:757;CN=burst;"
  // gives 757. This must match the subject built in SendMany.
  for (const TarnmailChar* p = subject + 3; *p >= u'0' && *p <= u'9'; ++p) n = n * 10 + (*p - u'0');
  // A number outside the burst would index past the end of seen, so it is answered like the others
  // but not counted.
  if (n >= kMessages) return 1;
  // exchange returns the old flag, so of two deliveries of one number exactly one sees false, even
  // when they run at the same time.
  if (g_burst->seen[n].exchange(true)) {
    ++g_burst->duplicates;
    return 1;
  }
  // Stored before the count goes up, so the time of the final message is in place when the event
  // wakes the waiting thread. Duplicates have returned by now and do not move it.
  g_burst->last = Clock::now();
  if (++g_burst->delivered == kMessages) SetEvent(g_burst->done);
  return 1;
}

DWORD SendMany(void* parameter) {
  const int thread = static_cast<int>(reinterpret_cast<std::intptr_t>(parameter));
  // The body carries its payload between the two markers, as the far end frames it.
  const std::u16string payload = u"#043f945bde8c4c49a0cbe15d35abf0a4#" + std::u16string(64, u'p') +
                                 u"#160d219e19fc456d87b41d34e93ddd35#";
  for (int i = 0; i < kPerThread; ++i) {
    // Gives each thread its own range: thread 3 at i = 7 sends number 757, and together the
    // threads cover 0 to 1999 once.
    const std::string number = std::to_string(thread * kPerThread + i);
    const std::u16string subject =
        u"SM:" + std::u16string(number.begin(), number.end()) + u";CN=burst;";
    if (SendInBody(u"device@localhost", subject.c_str(), u"IPM.Note.Custom.ServiceEmail",
                   payload.data(), static_cast<uint32_t>(payload.size())) < 0) {
      ++g_burst->failedSends;
    }
  }
  return 0;
}

// Runs the child and reads its line; false when it could not be run or said nothing.
bool RunChild(int* delivered, int* duplicates, double* seconds) {
  char self[4096];
  // readlink adds no terminator, so one byte is held back for it.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  self[n] = '\0';
  // popen goes through the shell; the quotes keep a path with spaces in one piece.
  const std::string command = std::string("'") + self + "' " + kBurstChildFlag;
  FILE* child = popen(command.c_str(), "r");
  if (child == nullptr) return false;
  char line[256] = {};
  bool read = false;
  // Reads to the end of the output even after a match, so the child can finish writing. Other
  // lines are ignored, and the first full match is kept.
  while (std::fgets(line, sizeof line, child) != nullptr) {
    read = read || std::sscanf(line, "delivered=%d duplicates=%d seconds=%lf", delivered,
                               duplicates, seconds) == 3;
  }
  const int status = pclose(child);
  // A child that printed its line but then failed is still a failure.
  return read && status == 0;
}

void BurstThroughExports(benchmark::State& state) {
  int delivered = 0;
  int duplicates = 0;
  double seconds = NAN;
  for (auto _ : state) {
    if (!RunChild(&delivered, &duplicates, &seconds)) {
      state.SkipWithError("the burst's child process failed");
      return;
    }
  }
  // A burst that did not deliver everything has no time to all.
  state.counters["seconds_to_all"] = delivered == kMessages ? seconds : NAN;
  // The counts are reported even when the time is not: with 1998 delivered the time is "not
  // measured" and the delivered figure is "MISSED".
  state.counters["delivered"] = delivered;
  state.counters["duplicates"] = duplicates;
}

// One iteration is a whole child process, so the count is fixed; otherwise the library could
// repeat it to fill its minimum time.
[[maybe_unused]] benchmark::internal::Benchmark* const kRegistered =
    benchmark::RegisterBenchmark("burst/2000x8/exports", BurstThroughExports)
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond);

// The benchmark and counter names must match those used above exactly, or the figure is reported
// as not measured. The empty strings mean that there is no baseline.
const FigureRegistration kFigures[] = {
    FigureRegistration({"burst of 2,000 from 8 threads through the exports, all delivered after",
                        "burst/2000x8/exports", "seconds_to_all", "s", 1, "", "", Limit::kAtMost,
                        15}),
    FigureRegistration({"burst of 2,000 from 8 threads, delivered", "burst/2000x8/exports",
                        "delivered", "msgs", 1, "", "", Limit::kExactly, kMessages}),
    FigureRegistration({"burst of 2,000 from 8 threads, delivered twice", "burst/2000x8/exports",
                        "duplicates", "msgs", 1, "", "", Limit::kExactly, 0}),
};

}  // namespace

int RunBurstChild() {
  // Lives on this stack frame, so no callback may run after the function returns.
  Burst burst;
  g_burst = &burst;
  // As the shared object's load does: the registry first, then process attach.
  ConstructListenerRegistry();
  LibraryMain(DLL_PROCESS_ATTACH);
  if (InitializeTransport() < 0) {
    std::fprintf(stderr, "burst: InitializeTransport failed\n");
    return 1;
  }
  TarnmailResult result = 0;
  ListenerHandle listener = RegisterListener(OnBurst, FilterBurst, &result);
  if (listener == nullptr || result < 0) {
    std::fprintf(stderr, "burst: RegisterListener failed (0x%08x)\n",
                 static_cast<unsigned>(result));
    return 1;
  }
  // Taken before the threads start, so the measured time includes creating them and all the sends.
  burst.first = Clock::now();
  HANDLE threads[kThreads] = {};
  for (int t = 0; t < kThreads; ++t) {
    threads[t] =
        CreateThread(nullptr, 0, SendMany, reinterpret_cast<void*>(std::intptr_t{t}), 0, nullptr);
  }
  for (HANDLE t : threads) {
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
  }
  // The result of the wait is not needed: after a timeout delivered is below kMessages, and the
  // parent then ignores the seconds.
  WaitForSingleObject(burst.done, kGiveUpMs);
  const double seconds = std::chrono::duration<double>(burst.last - burst.first).count();
  // The first three fields must keep the form that RunChild scans for; failed_sends follows them
  // and is not read there.
  std::printf("delivered=%d duplicates=%d seconds=%.3f failed_sends=%d\n", burst.delivered.load(),
              burst.duplicates.load(), seconds, burst.failedSends.load());
  // Where the messages stopped, when not all of them came through.
  device::SimulatedDevice* d = device::DefaultDevice();
  if (d != nullptr && burst.delivered.load() != kMessages) {
    const device::DeviceStats stats = d->Stats();
    std::fprintf(stderr, "burst: device submitted %llu sent %llu received %llu imported %llu\n",
                 static_cast<unsigned long long>(stats.submitted),
                 static_cast<unsigned long long>(stats.sent),
                 static_cast<unsigned long long>(stats.received),
                 static_cast<unsigned long long>(stats.imported));
  }
  std::fflush(stdout);
  // The listener and the transport go first, because OnBurst uses both the event and g_burst.
  UnregisterListener(listener);
  UninitializeTransport();
  CloseHandle(burst.done);
  g_burst = nullptr;
  return 0;
}

}  // namespace tarnmail::bench
