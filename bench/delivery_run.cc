#include "bench/delivery_run.h"

#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/store_world.h"
#include "platform/ce/adaptive_mutex.h"
#include "platform/ce/testing.h"
#include "platform/mapi/msg_status.h"
#include "platform/mapi/tags.h"

namespace tarnmail::bench {
namespace {

namespace admin = mapi::admin;

constexpr std::string_view kStart = "#043f945bde8c4c49a0cbe15d35abf0a4#";
constexpr std::string_view kEnd = "#160d219e19fc456d87b41d34e93ddd35#";
constexpr std::size_t kDefaultInFlight = 16;
// Longer than one delivery at 10 us per store call, so the sender rarely sleeps.
constexpr auto kSenderSpin = std::chrono::microseconds(500);

std::atomic<Run*> g_run{nullptr};

std::int64_t ThreadCpuNs() {
  timespec now = {};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The message number from "SM:<n>;CN=bench;".
std::size_t NumberOf(const TarnmailChar* subject) {
  std::size_t n = 0;
  for (const TarnmailChar* p = subject + 3; *p >= u'0' && *p <= u'9'; ++p) n = n * 10 + (*p - u'0');
  return n;
}

}  // namespace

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
  // The thread's clocks are read at the first and the last delivery only: the processor-time
  // clock is a system call, which the dispatch thread would otherwise pay for every message.
  // Only the dispatch thread counts, and the last figures are written before the count that
  // lets the waiting thread read them.
  const std::size_t before = run->delivered.load();
  const bool last = before + 1 == run->expected;
  if (before == 0) {
    run->dispatchThread = GetCurrentThreadId();
    run->cpuAtFirstNs = ThreadCpuNs();
    run->wallAtFirst = now;
    run->waitedAtFirstNs = ce::testing::CurrentThreadWaitedNs();
  }
  if (last) {
    run->cpuAtLastNs = ThreadCpuNs();
    run->wallAtLast = now;
    run->waitedAtLastNs = ce::testing::CurrentThreadWaitedNs();
  }
  // Counted before the sender is woken, which reads the count to decide whether to send on.
  // The sender mostly catches the count spinning: a wake-up of a sleeping thread is a system
  // call that would charge the dispatch thread several microseconds of the harness's own work
  // per message. Both sides use sequentially consistent operations, so either the sender sees
  // this count or this thread sees the sender asleep.
  ++run->delivered;
  if (run->senderAsleep.load()) SetEvent(run->progress);
  if (last) SetEvent(run->done);
  return answer;
}

Run& TheRun() {
  static Run* run = new Run;
  return *run;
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
                admin::Prop::Long(PR_MSG_STATUS, kMsgStatusPlainBody),
                admin::Prop::Long(PR_MESSAGE_FLAGS, 0)};
  return spec;
}

const std::vector<admin::MessageSpec>& Specs() {
  static const std::vector<admin::MessageSpec> specs = [] {
    std::vector<admin::MessageSpec> s;
    for (std::size_t i = 0; i < kMessages; ++i) s.push_back(Transport(i));
    return s;
  }();
  return specs;
}

bool EnsureListener() {
  StoreWorld::Get();
  StoreWorld::SetDeliveryHandler(OnDelivery);
  return true;
}

std::size_t InFlight() {
  static const std::size_t n = [] {
    const char* text = std::getenv("BENCH_IN_FLIGHT");
    const long v = text != nullptr ? std::atol(text) : 0;
    return v > 0 ? static_cast<std::size_t>(v) : kDefaultInFlight;
  }();
  return n;
}

bool DeliverAll(Run& run, const std::vector<admin::MessageSpec>& specs, std::size_t count,
                std::size_t inFlight) {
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
  // Waits until fewer than inFlight of the first `sent` messages are undelivered.
  auto waitForRoom = [&](std::size_t sent) {
    auto full = [&] { return sent - run.delivered.load() >= inFlight; };
    const Clock::time_point spinUntil = Clock::now() + kSenderSpin;
    while (full() && ce::SpinningPays() && Clock::now() < spinUntil) {
    }
    while (full() && !late) {
      run.senderAsleep.store(true);
      if (full()) waitFor(run.progress);
      run.senderAsleep.store(false);
    }
  };
  for (std::size_t i = 0; i < count && !late; ++i) {
    waitForRoom(i);
    run.arrived[i] = Clock::now();
    admin::DeliverMessage(inbox, specs[i]);
  }
  while (run.delivered.load() < count && !late) waitFor(run.done);
  g_run.store(nullptr);
  return !late;
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

}  // namespace tarnmail::bench
