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

#include "bench/delivery_run.h"
#include "bench/figures.h"
#include "bench/store_world.h"
#include "frame/transport_state.h"
#include "platform/ce/kernel.h"
#include "platform/ce/scheduler.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/msg_status.h"
#include "platform/mapi/tags.h"
#include "tarnmail.h"

namespace tarnmail::bench {
namespace {

namespace admin = mapi::admin;
// What one delivery benchmark measures: how many messages, at which store cost per call, with
// how many in flight.
struct Shape {
  std::size_t messages = kMessages;
  std::uint32_t callCostUs = 0;
  std::size_t inFlight = 0;  // 0: InFlight()
  std::size_t Window() const { return inFlight != 0 ? inFlight : InFlight(); }
};

// Sets the store's cost per call for the lifetime of one of these.
struct CallCost {
  explicit CallCost(std::uint32_t us) { admin::SetCallCost(us); }
  ~CallCost() { admin::SetCallCost(0); }
  CallCost(const CallCost&) = delete;
  CallCost& operator=(const CallCost&) = delete;
};

// Records the dispatch thread processed in the calls logged since the log was last cleared: it
// opens each record's message once, and each removal opens the message and its folder and
// deletes once.
std::size_t DispatchRecords(DWORD dispatchThread) {
  admin::CallFilter filter;
  filter.thread = dispatchThread;
  filter.op = admin::Op::kSessionOpenEntry;
  const std::size_t opens = admin::CountCalls(filter);
  filter.op = admin::Op::kDeleteMessages;
  const std::size_t removals = admin::CountCalls(filter);
  return opens > 2 * removals ? opens - 2 * removals : 0;
}

void Library(benchmark::State& state, Shape shape) {
  if (!EnsureListener()) {
    state.SkipWithError("RegisterListener failed");
    return;
  }
  // A new engine: nothing an earlier run left in the old one (the messages it remembers as
  // consumed, a search it still has scheduled) weighs on this one.
  StoreWorld::RestartTransport(true);
  state.counters["strays_at_start"] = static_cast<double>(StoreWorld::EmptyInbox());
  Run& run = TheRun();
  const std::vector<admin::MessageSpec>& specs = Specs();
  std::vector<double> latencies;
  std::size_t allocations = 0;
  double dispatchCpuUs = 0;
  double dispatchBusyUs = 0;
  const CallCost cost(shape.callCostUs);
  for (auto _ : state) {
    ce::testing::FailAllocationAt(0);
    if (!DeliverAll(run, specs, shape.messages, shape.Window())) {
      state.SkipWithError("not every message was delivered within 120 s");
      break;
    }
    allocations += ce::testing::AllocationCount();
    ce::testing::ClearAllocationFaults();
    state.PauseTiming();
    latencies.insert(latencies.end(), run.latencyUs.begin(), run.latencyUs.end());
    if (shape.messages > 1) {
      const double intervals = static_cast<double>(shape.messages - 1);
      dispatchCpuUs += static_cast<double>(run.cpuAtLastNs - run.cpuAtFirstNs) / 1000.0 / intervals;
      const double wallUs =
          std::chrono::duration<double, std::micro>(run.wallAtLast - run.wallAtFirst).count();
      const double waitedUs =
          static_cast<double>(run.waitedAtLastNs - run.waitedAtFirstNs) / 1000.0;
      dispatchBusyUs += (wallUs - waitedUs) / intervals;
    }
    state.ResumeTiming();
  }
  const double delivered = static_cast<double>(state.iterations() * shape.messages);
  // The record's entry ids come from MAPIAllocateBuffer, which the run-time's count does not
  // see: those, the records and the store calls are counted on one more, logged, round.
  double bufferAllocations = 0;
  double records = 0;
  double calls = 0;
  {
    const CountedCalls logged;
    if (DeliverAll(run, specs, 1000, shape.Window())) {
      bufferAllocations = static_cast<double>(logged.BufferAllocations()) / 1000.0;
      records = static_cast<double>(DispatchRecords(run.dispatchThread)) / 1000.0;
      calls = static_cast<double>(logged.StoreCalls()) / 1000.0;
    }
  }
  state.counters["p50_us"] = Percentile(latencies, 0.50);
  state.counters["p99_us"] = Percentile(latencies, 0.99);
  state.counters["allocations_per_message"] =
      static_cast<double>(allocations) / delivered + bufferAllocations;
  state.counters["dispatch_cpu_us"] = dispatchCpuUs / static_cast<double>(state.iterations());
  state.counters["dispatch_busy_us"] = dispatchBusyUs / static_cast<double>(state.iterations());
  state.counters["records_per_message"] = records;
  state.counters["store_calls_per_message"] = calls;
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
void Direct(benchmark::State& state, Shape shape) {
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
  const CallCost cost(shape.callCostUs);
  auto makeGroup = [&](std::size_t first) {
    group.clear();
    const std::size_t last = std::min(shape.messages, first + shape.Window());
    for (std::size_t i = first; i < last; ++i) {
      group.push_back(admin::EntryIdOf(admin::AddMessage(folderId, specs[i])));
    }
  };
  bool failed = false;
  for (auto _ : state) {
    double seconds = 0;
    for (std::size_t first = 0; first < shape.messages && !failed; first += shape.Window()) {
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
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * shape.messages));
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
  StoreWorld::RestartTransport(true);
  state.counters["strays_at_start"] = static_cast<double>(StoreWorld::EmptyInbox());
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
      parked.props.push_back(
          admin::Prop::Long(PR_MSG_STATUS, kMsgStatusPlainBody | kMsgStatusHeadersOnly));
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

// Delivery at the store's cost per call on a device: 10 us, on both sides.
constexpr Shape kCosted = {2000, 10, 0};
// One message at a time: the latency of a single hand-off through the engine.
constexpr Shape kOneInFlight = {1000, 0, 1};

[[maybe_unused]] benchmark::internal::Benchmark* const kRegistered[] = {
    benchmark::RegisterBenchmark("delivery/20000/tarnmail", Library, Shape{})
        ->UseRealTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond),
    benchmark::RegisterBenchmark("delivery/20000/direct", Direct, Shape{})
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond),
    benchmark::RegisterBenchmark("delivery/2000/cost10us/tarnmail", Library, kCosted)
        ->UseRealTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond),
    benchmark::RegisterBenchmark("delivery/2000/cost10us/direct", Direct, kCosted)
        ->UseManualTime()
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond),
    benchmark::RegisterBenchmark("delivery/1000/one_in_flight/tarnmail", Library, kOneInFlight)
        ->UseRealTime()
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
                        "delivery/20000/tarnmail", "store_calls_per_message", "calls", 1, "", "",
                        Limit::kAtMost, 18}),
    FigureRegistration({"records per delivered message (1,000 deliveries)",
                        "delivery/20000/tarnmail", "records_per_message", "records", 1, "", "",
                        Limit::kAtMost, 1.1}),
    FigureRegistration({"dispatch-thread busy time per delivered message, in memory",
                        "delivery/20000/tarnmail", "dispatch_busy_us", "us", 1, "", "",
                        Limit::kAtMost, 10}),
    FigureRegistration({"dispatch-thread processor time per delivered message (spins included)",
                        "delivery/20000/tarnmail", "dispatch_cpu_us", "us", 1, "", "",
                        Limit::kReport, 0}),
    FigureRegistration({"delivery of 2,000 x 1 KiB at 10 us per store call",
                        "delivery/2000/cost10us/tarnmail", "items_per_second", "msg/s", 1,
                        "the same store work in a loop, at 10 us per store call",
                        "delivery/2000/cost10us/direct", Limit::kRatioAtLeast, 0.45}),
    FigureRegistration({"one message in flight, latency 50th percentile",
                        "delivery/1000/one_in_flight/tarnmail", "p50_us", "us", 1, "", "",
                        Limit::kReport, 0}),
    FigureRegistration({"one message in flight, latency 99th percentile",
                        "delivery/1000/one_in_flight/tarnmail", "p99_us", "us", 1, "", "",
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
    FigureRegistration({"messages earlier benchmarks left in the Inbox (20,000 run)",
                        "delivery/20000/tarnmail", "strays_at_start", "msgs", 1, "", "",
                        Limit::kExactly, 0}),
    FigureRegistration({"engine wake-ups in 10 s idle with listeners registered", "delivery/idle",
                        "engine_wakeups_10s", "wakeups", 1, "", "", Limit::kExactly, 0}),
};

}  // namespace
}  // namespace tarnmail::bench
