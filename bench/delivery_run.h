// One delivery run of the benchmarks: transport messages numbered from 0 arrive by
// notification in the world's Inbox and are counted from arrival to their DeliveryCallback.
// Shared by the delivery benchmarks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ce/kernel.h"
#include "platform/mapi/admin.h"
#include "tarnmail.h"

namespace tarnmail::bench {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kMessages = 20000;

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
  // Auto reset: one more delivered, set only while the sender says it sleeps on it.
  const HANDLE progress = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  std::atomic<bool> senderAsleep{false};
  std::size_t nudges = 0;  // searches the run asked for
  // The thread the deliveries ran on, and its processor time (ns) at the first and the last
  // delivery of the run.
  std::atomic<DWORD> dispatchThread{0};
  std::int64_t cpuAtFirstNs = 0;
  std::int64_t cpuAtLastNs = 0;
  // The same thread's real time and time blocked in platform waits at those two deliveries:
  // the difference of the two spans is its busy time (its work, and its waits outside the
  // platform, on the store's and the kernel's own locks).
  Clock::time_point wallAtFirst;
  Clock::time_point wallAtLast;
  std::uint64_t waitedAtFirstNs = 0;
  std::uint64_t waitedAtLastNs = 0;

  Run() = default;
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;
  ~Run() {
    CloseHandle(done);
    CloseHandle(progress);
  }
};

// One for the whole process: a delivery that comes late, after its run has ended, still finds
// the object it reads.
Run& TheRun();

// "SM:<n>;CN=bench;" from "far-end@example.com", a 1 KiB framed body, complete.
mapi::admin::MessageSpec Transport(std::size_t n);
// kMessages of them, made once.
const std::vector<mapi::admin::MessageSpec>& Specs();

// The runs' DeliveryCallback: counts the message for the run going on (consumed when none).
int32_t OnDelivery(IncomingMessage* record, const TarnmailChar* sender, const TarnmailChar* subject,
                   const TarnmailChar* messageClass, uint32_t payloadSize, uint32_t entryIdSize,
                   uint32_t kind);

// The world's listener hands its deliveries to the run from now on.
bool EnsureListener();

// At most this many messages (16, or BENCH_IN_FLIGHT) not yet delivered at any time, as mail
// arrives from the network rather than as one burst into the 64-record queue.
std::size_t InFlight();

// Delivers count messages numbered from 0, at most inFlight of them not yet delivered at any
// time, and waits for all of them; false when 120 s pass. A message can wait for a 30 or 60 s
// search (its record refused by a full queue, or a scan that saw the folder change): after a
// second without progress the run asks for a search, as a caller would with
// ScheduleMessageSearch, and counts that in nudges.
bool DeliverAll(Run& run, const std::vector<mapi::admin::MessageSpec>& specs, std::size_t count,
                std::size_t inFlight = InFlight());

double Percentile(std::vector<double> values, double p);

}  // namespace tarnmail::bench
