// Delivery on the real clock: 20,000 transport messages of 1 KiB arrive by notification and
// are counted from arrival to their DeliveryCallback, against the same store work (open, read
// sender, subject and class, read the body) done in a loop without the library. Beside it:
// the library's allocations per delivered message, resident memory after 1,000 and 100,000
// deliveries, and the engine's wake-ups in 10 s of idle virtual time.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/figures.h"
#include "bench/store_world.h"
#include "frame/transport_state.h"
#include "platform/ce/kernel.h"
#include "platform/ce/scheduler.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "tarnmail.h"

namespace tarnmail::bench {
namespace {

namespace admin = mapi::admin;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMessages = 20000;
constexpr std::string_view kStart = "#043f945bde8c4c49a0cbe15d35abf0a4#";
constexpr std::string_view kEnd = "#160d219e19fc456d87b41d34e93ddd35#";

// What the callback sees, shared with the thread that waits for the run to end.
struct Run {
  std::vector<Clock::time_point> arrived;
  std::vector<double> latencyUs;  // by message number; 0 until delivered
  std::atomic<std::size_t> delivered{0};
  std::atomic<std::size_t> repeated{0};
  std::size_t expected = 0;
  int32_t answer = 1;
  // Manual reset: all expected messages delivered.
  const HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // Auto reset: one more delivered.
  const HANDLE progress = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::size_t nudges = 0;  // searches the run asked for

  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    CloseHandle(done);
    CloseHandle(progress);
  }
};
std::atomic<Run*> g_run{nullptr};

// One for the whole process: a delivery that comes late, after its run has ended, still finds
// the object it reads.
Run& TheRun() {
  static Run* run = new Run;
  return *run;
}

// The message number from "SM:<n>;CN=bench;".
std::size_t NumberOf(const TarnmailChar* subject) {
  std::size_t n = 0;
  for (const TarnmailChar* p = subject + 3; *p >= u'0' && *p <= u'9'; ++p) n = n * 10 + (*p - u'0');
  return n;
}

int32_t OnDelivery(IncomingMessage*, const TarnmailChar*, const TarnmailChar* subject,
                   const TarnmailChar*, uint32_t, uint32_t, uint32_t) {
  const Clock::time_point now = Clock::now();
  Run* run = g_run.load();
  if (run == nullptr) return 1;  // outside a run: consumed
  const std::size_t n = NumberOf(subject);
  if (n >= run->latencyUs.size()) return run->answer;
  if (run->latencyUs[n] != 0) {
    ++run->repeated;
    return run->answer;
  }
  run->latencyUs[n] =
      std::max(1e-3, std::chrono::duration<double, std::micro>(now - run->arrived[n]).count());
  const int32_t answer = run->answer;
  // Counted before the sender is woken, which reads the count to decide whether to send on.
  const bool last = ++run->delivered == run->expected;
  SetEvent(run->progress);
  if (last) SetEvent(run->done);
  return answer;
}

admin::MessageSpec Transport(std::size_t n) {
  const std::string number = std::to_string(n);
  std::u16string subject = u"SM:" + std::u16string(number.begin(), number.end()) + u";CN=bench;";
  std::string body = "Hello ";
  body += kStart;
  body += std::string(1024 - 2 * kStart.size(), 'p');
  body += kEnd;
  admin::MessageSpec spec;
  spec.props = {admin::Prop::Unicode(PR_SUBJECT_W, subject),
                admin::Prop::Unicode(PR_MESSAGE_CLASS_W, u"IPM.Note.Custom.ServiceEmail"),
                admin::Prop::Unicode(PR_SENDER_EMAIL_ADDRESS_W, u"far-end@example.com"),
                admin::Prop::String8(PR_BODY_A, body),
                admin::Prop::Long(PR_MSG_STATUS, 0x10000000),
                admin::Prop::Long(PR_MESSAGE_FLAGS, 0)};
  return spec;
}

// The world's listener hands its deliveries to OnDelivery from now on.
bool EnsureListener() {
  StoreWorld::Get();
  StoreWorld::SetDeliveryHandler(OnDelivery);
  return true;
}

// Delivers count messages numbered from 0, at most InFlight() (16) of them not yet delivered at any
// time (as mail arrives from the network, not as one burst into the 64-record queue), and
// waits for all of them; false when 120 s pass. A message can wait for a 30 or 60 s search
// (its record refused by a queue full of the searches' repeated records, or a scan that saw
// the folder change): after a second without progress the run asks for a search, as a caller
// would with ScheduleMessageSearch, and counts that in nudges.
constexpr std::size_t kDefaultInFlight = 16;

// BENCH_IN_FLIGHT overrides the window, for looking into where the time goes.
std::size_t InFlight() {
  static const std::size_t n = [] {
    const char* text = std::getenv("BENCH_IN_FLIGHT");
    const long v = text != nullptr ? std::atol(text) : 0;
    return v > 0 ? static_cast<std::size_t>(v) : kDefaultInFlight;
  }();
  return n;
}

bool DeliverAll(Run& run, const std::vector<admin::MessageSpec>& specs, std::size_t count) {
  StoreWorld& world = StoreWorld::Get();
  const admin::ObjectId inbox = world.Folder(admin::Special::kInbox);
  run.expected = count;
  run.delivered = 0;
  run.arrived.assign(count, Clock::time_point());
  run.latencyUs.assign(count, 0);
  ResetEvent(run.done);
  g_run.store(&run);
  const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(120);
  bool late = false;
  auto waitFor = [&](HANDLE event) {
    if (WaitForSingleObject(event, 1000) == WAIT_TIMEOUT) {
      ++run.nudges;
      ScheduleMessageSearch(0);
    }
    late = Clock::now() > giveUp;
  };
  for (std::size_t i = 0; i < count && !late; ++i) {
    while (i - run.delivered.load() >= InFlight() && !late) waitFor(run.progress);
    run.arrived[i] = Clock::now();
    admin::DeliverMessage(inbox, specs[i]);
  }
  while (run.delivered.load() < count && !late) waitFor(run.done);
  g_run.store(nullptr);
  return !late;
}

const std::vector<admin::MessageSpec>& Specs() {
  static const std::vector<admin::MessageSpec> specs = [] {
    std::vector<admin::MessageSpec> s;
    for (std::size_t i = 0; i < kMessages; ++i) s.push_back(Transport(i));
    return s;
  }();
  return specs;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void Library(benchmark::State& state) {
  if (!EnsureListener()) {
    state.SkipWithError("RegisterListener failed");
    return;
  }
  Run& run = TheRun();
  const std::vector<admin::MessageSpec>& specs = Specs();
  std::vector<double> latencies;
  std::size_t allocations = 0;
  for (auto _ : state) {
    ce::testing::FailAllocationAt(0);
    if (!DeliverAll(run, specs, kMessages)) {
      state.SkipWithError("not every message was delivered within 120 s");
      break;
    }
    allocations += ce::testing::AllocationCount();
    ce::testing::ClearAllocationFaults();
    state.PauseTiming();
    latencies.insert(latencies.end(), run.latencyUs.begin(), run.latencyUs.end());
    state.ResumeTiming();
  }
  const double delivered = static_cast<double>(state.iterations() * kMessages);
  // The record's entry ids come from MAPIAllocateBuffer, which the run-time's count does not
  // see: those are counted on one more, logged, round.
  double bufferAllocations = 0;
  {
    const CountedCalls logged;
    if (DeliverAll(run, specs, 1000)) {
      bufferAllocations = static_cast<double>(logged.BufferAllocations()) / 1000.0;
    }
  }
  state.counters["p50_us"] = Percentile(latencies, 0.50);
  state.counters["p99_us"] = Percentile(latencies, 0.99);
  state.counters["allocations_per_message"] =
      static_cast<double>(allocations) / delivered + bufferAllocations;
  state.counters["repeated"] = static_cast<double>(run.repeated.load());
  state.counters["nudges"] = static_cast<double>(run.nudges);
  state.SetItemsProcessed(static_cast<std::int64_t>(delivered));
}

// The store work of one delivery without the library: open, read the three properties, read
// the body, and remove the message as a listener's answer 1 does (a message a listener keeps
// is found again by every later search, so a steady stream of deliveries consumes them).
bool ReadMessage(IMAPIFolder* folder, std::vector<BYTE>& entryId) {
  ULONG type = 0;
  IUnknown* opened = nullptr;
  if (g_Transport.Session->OpenEntry(static_cast<ULONG>(entryId.size()), entryId.data(), nullptr,
                                     MAPI_MODIFY, &type, &opened) < 0 ||
      opened == nullptr) {
    return false;
  }
  auto* message = static_cast<IMessage*>(opened);
  SizedPropTagArray<3> tags = {3, {PR_SENDER_EMAIL_ADDRESS_W, PR_SUBJECT_W, PR_MESSAGE_CLASS_W}};
  ULONG count = 0;
  SPropValue* values = nullptr;
  bool ok = message->GetProps(tags.get(), MAPI_UNICODE, &count, &values) >= 0 && count == 3;
  MAPIFreeBuffer(values);
  IStream* stream = nullptr;
  ok = ok &&
       message->OpenProperty(PR_BODY_A, &IID_IStream, 0, MAPI_MODIFY | MAPI_CREATE, &stream) >= 0 &&
       stream != nullptr;
  if (ok) {
    STATSTG stat = {};
    ok = stream->Stat(&stat, STATFLAG_NONAME) >= 0;
    std::unique_ptr<BYTE[]> buffer(new BYTE[stat.cbSize + 2]);
    ULONG done = 0;
    while (ok && done < stat.cbSize) {
      ULONG read = 0;
      ok = stream->Read(buffer.get() + done, static_cast<ULONG>(stat.cbSize) - done, &read) >= 0 &&
           read != 0;
      done += read;
    }
  }
  if (stream != nullptr) stream->Release();
  message->Release();
  SBinary id = {static_cast<ULONG>(entryId.size()), entryId.data()};
  ENTRYLIST list = {1, &id};
  return ok && folder->DeleteMessages(&list, 0, nullptr, 0) >= 0;
}

// The loop reads the messages in groups of the library's window, each group made just before
// it is read (untimed), so that both sides find the same few fresh messages in a small folder.
void Direct(benchmark::State& state) {
  StoreWorld& world = StoreWorld::Get();
  // A folder the engine does not watch, so the library's listener never sees these.
  const admin::ObjectId folderId = world.Folder(admin::Special::kSentItems);
  auto* folder = static_cast<IMAPIFolder*>(world.Open(folderId));
  if (folder == nullptr) {
    state.SkipWithError("the folder cannot be opened");
    return;
  }
  const std::vector<admin::MessageSpec>& specs = Specs();
  std::vector<std::vector<BYTE>> group;
  auto makeGroup = [&](std::size_t first) {
    group.clear();
    const std::size_t last = std::min(kMessages, first + InFlight());
    for (std::size_t i = first; i < last; ++i) {
      group.push_back(admin::EntryIdOf(admin::AddMessage(folderId, specs[i])));
    }
  };
  bool failed = false;
  for (auto _ : state) {
    double seconds = 0;
    for (std::size_t first = 0; first < kMessages && !failed; first += InFlight()) {
      makeGroup(first);
      const Clock::time_point began = Clock::now();
      for (std::vector<BYTE>& id : group) failed = failed || !ReadMessage(folder, id);
      seconds += std::chrono::duration<double>(Clock::now() - began).count();
    }
    state.SetIterationTime(seconds);
    if (failed) {
      state.SkipWithError("a store call failed");
      break;
    }
  }
  // The loop's calls, counted on one more group.
  makeGroup(0);
  double calls = 0;
  {
    const CountedCalls logged;
    for (std::vector<BYTE>& id : group) ReadMessage(folder, id);
    calls = static_cast<double>(logged.StoreCalls()) / static_cast<double>(group.size());
  }
  folder->Release();
  state.counters["store_calls_per_message"] = calls;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kMessages));
}

// Freed memory is handed back first: the bench keeps glibc from trimming on its own, and the
// heap the earlier benchmarks left would otherwise hide growth.
double ResidentMiB() {
  malloc_trim(0);
  long pages = 0;
  long resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

// Bytes the allocator has handed out and not got back.
double HeapInUseMiB() {
  return static_cast<double>(mallinfo2().uordblks) / (1024.0 * 1024.0);
}

// 100,000 deliveries in batches of 1,000, each message deleted by its listener's answer.
void Resident(benchmark::State& state) {
  if (!EnsureListener()) {
    state.SkipWithError("RegisterListener failed");
    return;
  }
  Run& run = TheRun();
  const std::vector<admin::MessageSpec>& specs = Specs();
  double after1k = 0;
  double after100k = 0;
  double heap1k = 0;
  double heap100k = 0;
  double calls = 0;
  for (auto _ : state) {
    {
      const CountedCalls logged;
      if (!DeliverAll(run, specs, 1000)) {
        state.SkipWithError("a batch was not delivered within 120 s");
        break;
      }
      calls = static_cast<double>(logged.StoreCalls()) / 1000.0;
    }
    after1k = ResidentMiB();
    heap1k = HeapInUseMiB();
    for (int batch = 1; batch < 100; ++batch) {
      if (!DeliverAll(run, specs, 1000)) {
        state.SkipWithError("a batch was not delivered within 120 s");
        break;
      }
    }
    after100k = ResidentMiB();
    heap100k = HeapInUseMiB();
  }
  state.counters["rss_after_1000_mib"] = after1k;
  state.counters["rss_after_100000_mib"] = after100k;
  state.counters["rss_growth_mib"] = after100k - after1k;
  state.counters["heap_growth_mib"] = heap100k - heap1k;
  state.counters["store_calls_per_message"] = calls;
  state.counters["nudges"] = static_cast<double>(run.nudges);
}

// Wake-ups of the engine's threads in 10 s of idle virtual time: every wait that ends is
// counted by the platform, so the waits ended during the idle stretch, less the idle
// thread's own sleep, are the engine's.
std::uint64_t WaitProgress() {
  ce::internal::Kernel& kernel = ce::internal::TheKernel();
  std::lock_guard<std::mutex> lock(kernel.lock);
  return kernel.progress;
}

void Idle(benchmark::State& state) {
  StoreWorld::Get();
  EnsureListener();
  double wakeUps = 0;
  std::uint64_t ended = 0;
  std::uint64_t endedStopped = 0;
  for (auto _ : state) {
    UninitializeTransport();
    ce::testing::UseVirtualClock(true);
    if (InitializeTransport() != S_OK) {
      state.SkipWithError("InitializeTransport failed");
      break;
    }
    TarnmailResult result = 0;
    ListenerHandle second = RegisterListener(OnDelivery, StoreWorld::FilterBench, &result);
    Sleep(1000);  // the engine settles
    // BENCH_IDLE_PARKED=1 checks the method: one incomplete message parked on the RetryQueue
    // must show up as a wake-up every 2000 ms.
    if (std::getenv("BENCH_IDLE_PARKED") != nullptr) {
      admin::MessageSpec parked = Transport(0);
      parked.props.push_back(admin::Prop::Long(PR_MSG_STATUS, 0x10000000 | 0x00010000));
      admin::DeliverMessage(StoreWorld::Get().Folder(admin::Special::kInbox), parked);
      Sleep(1000);
    }
    const std::uint64_t before = WaitProgress();
    Sleep(10000);
    const std::uint64_t during = WaitProgress() - before;
    // The same sleep once more, with the engine stopped, gives the sleeper's own count.
    UnregisterListener(second);
    UninitializeTransport();
    const std::uint64_t quietBefore = WaitProgress();
    Sleep(10000);
    const std::uint64_t quiet = WaitProgress() - quietBefore;
    wakeUps = static_cast<double>(during > quiet ? during - quiet : 0) / 2;
    ended = during;
    endedStopped = quiet;
    ce::testing::UseVirtualClock(false);
    if (InitializeTransport() != S_OK) {
      state.SkipWithError("InitializeTransport failed");
      break;
    }
    // A new engine for the other benchmarks' listener.
    ListenerHandle third = RegisterListener(OnDelivery, StoreWorld::FilterBench, &result);
    UnregisterListener(third);
  }
  state.counters["engine_wakeups_10s"] = wakeUps;
  state.counters["waits_ended"] = static_cast<double>(ended);
  state.counters["waits_ended_stopped"] = static_cast<double>(endedStopped);
}

[[maybe_unused]] benchmark::internal::Benchmark* const kRegistered[] = {
    benchmark::RegisterBenchmark("delivery/20000/tarnmail", Library)
        ->UseRealTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond),
    benchmark::RegisterBenchmark("delivery/20000/direct", Direct)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond),
    benchmark::RegisterBenchmark("delivery/resident", Resident)
        ->Iterations(1)
        ->Repetitions(1)
        ->Unit(benchmark::kMillisecond),
    benchmark::RegisterBenchmark("delivery/idle", Idle)->Iterations(1)->Repetitions(1),
};

const FigureRegistration kFigures[] = {
    FigureRegistration({"delivery of 20,000 x 1 KiB, arrival to DeliveryCallback",
                        "delivery/20000/tarnmail", "items_per_second", "msg/s", 1,
                        "the same store work (open, 3 properties, body, delete) in a loop",
                        "delivery/20000/direct", Limit::kRatioAtLeast, 0.5}),
    FigureRegistration({"delivery latency, 50th percentile", "delivery/20000/tarnmail", "p50_us",
                        "us", 1, "", "", Limit::kReport, 0}),
    FigureRegistration({"delivery latency, 99th percentile", "delivery/20000/tarnmail", "p99_us",
                        "us", 1, "", "", Limit::kReport, 0}),
    FigureRegistration({"searches the 20,000 run asked for after 1 s without progress",
                        "delivery/20000/tarnmail", "nudges", "searches", 1, "", "", Limit::kReport,
                        0}),
    FigureRegistration({"store calls per delivered message, library (1,000 deliveries)",
                        "delivery/resident", "store_calls_per_message", "calls", 1, "", "",
                        Limit::kReport, 0}),
    FigureRegistration({"store calls per message, the baseline's loop", "delivery/20000/direct",
                        "store_calls_per_message", "calls", 1, "", "", Limit::kReport, 0}),
    FigureRegistration({"library allocations per delivered message", "delivery/20000/tarnmail",
                        "allocations_per_message", "allocs", 1, "", "", Limit::kReport, 0}),
    FigureRegistration({"resident memory after 1,000 deliveries", "delivery/resident",
                        "rss_after_1000_mib", "MiB", 1, "", "", Limit::kReport, 0}),
    FigureRegistration({"resident memory after 100,000 deliveries", "delivery/resident",
                        "rss_after_100000_mib", "MiB", 1, "", "", Limit::kReport, 0}),
    FigureRegistration({"resident memory growth, 1,000 to 100,000 deliveries", "delivery/resident",
                        "rss_growth_mib", "MiB", 1, "", "", Limit::kAtMost, 1}),
    FigureRegistration({"heap in use, growth from 1,000 to 100,000 deliveries", "delivery/resident",
                        "heap_growth_mib", "MiB", 1, "", "", Limit::kAtMost, 1}),
    FigureRegistration({"engine wake-ups in 10 s idle with listeners registered", "delivery/idle",
                        "engine_wakeups_10s", "wakeups", 1, "", "", Limit::kExactly, 0}),
};

}  // namespace
}  // namespace tarnmail::bench
