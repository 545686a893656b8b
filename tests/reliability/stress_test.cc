// Load: sender threads, listeners registered, unregistered, activated and deactivated, and the
// device putting transport messages into the store in batches (some partial, some silent, in
// the Inbox and in "Service E-Mail"), while the callbacks answer 0, 1, 2 and others and call
// GetMessageData, IsDeleted and DeleteMessageFromStore. At the end every message has been
// delivered at least once, every consumed one is gone from its folder and every kept one is
// still there. A deadlock is reported by the virtual clock and fails the test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "frame/transport_state.h"
#include "platform/ce/kernel.h"
#include "platform/mapi/msg_status.h"
#include "platform/mapi/tags.h"
#include "tests/reliability/reliability_fixture.h"
#include "tests/reliability/stress_scale.h"

namespace tarnmail::reliability {
namespace {

constexpr int kKeys = 4;
constexpr int kSenders = 3;
constexpr int kBatch = 25;

// What the DeliveryCallback does with message i, by i % 10.
enum class Behaviour { kDelete, kMove, kKeep, kRemoveItself, kMoveItself, kDeclineOnce };
Behaviour BehaviourOf(std::size_t i) {
  switch (i % 10) {
    case 0:
    case 1:
    case 2:
      return Behaviour::kDelete;
    case 3:
    case 4:
      return Behaviour::kMove;
    case 5:
      // Every search queues every kept message again, ahead of newer ones in table order; more
      // of them than the PendingQueue holds would starve the newer ones.
      return i % 100 == 5 ? Behaviour::kKeep : Behaviour::kDelete;
    case 6:
      return Behaviour::kRemoveItself;
    case 7:
      return Behaviour::kMoveItself;
    default:
      return Behaviour::kDeclineOnce;
  }
}
bool IsPartial(std::size_t i) {
  return i % 7 == 3;
}
bool IsSilent(std::size_t i) {
  return (i / kBatch) % 6 == 5;  // whole batches that only a search finds
}

std::string PayloadOf(std::size_t i) {
  return std::string(kStartMarker) + "payload " + std::to_string(i) + kEndMarker;
}

struct Tracked {
  std::atomic<int> deliveries{0};
  ObjectId message = admin::kNoObject;
  ObjectId origin = admin::kNoObject;
};

// Shared by the callbacks (plain functions) and the threads.
struct StressWorld {
  std::size_t count = 0;
  std::unique_ptr<Tracked[]> tracked;
  std::atomic<int> foreign{0};        // deliveries of anything but an incoming message
  std::atomic<int> badPayload{0};     // copies that did not match what was put in
  std::atomic<int> badDeleted{0};     // IsDeleted said deleted of a message in its folder
  std::atomic<int> notDeleted{0};     // IsDeleted said not deleted after the callback removed it
  std::atomic<int> redelivered{0};    // deliveries of a message already in the wastebasket
  std::atomic<int> failedRemoval{0};  // DeleteMessageFromStore from a callback failed
  std::atomic<int> failedSends{0};
  std::atomic<int> sends{0};
  bool faults = false;  // transient store and allocation faults while the mail comes in
  std::atomic<int> faultsSet{0};
  std::atomic<bool> feeding{true};
  std::atomic<bool> done{false};
  admin::DeviceId device = 0;
  ObjectId inbox = admin::kNoObject;
  ObjectId service = admin::kNoObject;
  ObjectId wastebasket = admin::kNoObject;
  std::mutex partialLock;  // guards partial; held for a few copies only
  std::vector<std::size_t> partial;
  ListenerHandle consumers[kKeys] = {};
  int churnRounds = 0;
};
StressWorld* g_world = nullptr;

int KeyOf(const TarnmailChar* key) {
  if (key == nullptr || key[0] != u'c' || key[1] < u'0' || key[1] >= u'0' + kKeys || key[2] != 0) {
    return -1;
  }
  return key[1] - u'0';
}

int32_t ConsumerFilter(const TarnmailChar* key) {
  return KeyOf(key) >= 0 ? 0 : 2;
}
// Claims odd keys without taking their messages now, and takes even ones.
int32_t ChurnFilter(const TarnmailChar* key) {
  const int k = KeyOf(key);
  return k < 0 ? 2 : (k % 2 == 0 ? 0 : 1);
}

int32_t StressDelivery(IncomingMessage* message, const TarnmailChar*, const TarnmailChar* subject,
                       const TarnmailChar*, uint32_t payloadLength, uint32_t entryIdLength,
                       uint32_t) {
  StressWorld& w = *g_world;
  const std::u16string text = subject != nullptr ? subject : u"";
  if (text.rfind(u"SM: m", 0) != 0) {
    ++w.foreign;
    return 0;
  }
  const std::size_t i = std::stoul(std::string(text.begin() + 5, text.end()));
  if (i >= w.count) {
    ++w.foreign;
    return 0;
  }
  std::string payload(payloadLength, '\0');
  std::vector<BYTE> entryId(entryIdLength);
  if (GetMessageData(message, payload.data(), payloadLength, entryId.data(), entryIdLength) != 1 ||
      payload != PayloadOf(i)) {
    ++w.badPayload;
  }
  // A second record of a message that an earlier delivery moved opens it in the wastebasket;
  // IsDeleted is how its listener tells.
  const bool inWastebasket = admin::ParentOf(w.tracked[i].message) == w.wastebasket;
  if (inWastebasket) ++w.redelivered;
  // Under faults a parent that cannot be read counts as deleted.
  if ((IsDeleted(message) != 0) != inWastebasket && !w.faults) ++w.badDeleted;
  const int n = ++w.tracked[i].deliveries;
  switch (BehaviourOf(i)) {
    case Behaviour::kDelete:
      return 1;
    case Behaviour::kMove:
      return 2;
    case Behaviour::kKeep:
      return 0;
    case Behaviour::kRemoveItself:
    case Behaviour::kMoveItself: {
      const uint8_t hard = BehaviourOf(i) == Behaviour::kRemoveItself ? 1 : 0;
      if (DeleteMessageFromStore(entryId.data(), entryIdLength, hard) != S_OK) {
        // Not consumed after all: offered again by a later search.
        ++w.failedRemoval;
        return 3;
      }
      // Removed meanwhile: gone, or in the wastebasket.
      // (Under faults a failed comparison with the wastebasket answers 0.)
      if (IsDeleted(message) != 1 && !w.faults) ++w.notDeleted;
      return 0;
    }
    case Behaviour::kDeclineOnce:
      return n == 1 ? 3 : 1;
  }
  return 0;
}

void PutMessage(StressWorld& w, std::size_t i) {
  const bool partial = IsPartial(i);
  admin::MessageSpec spec;
  spec.props = {
      admin::Prop::Unicode(PR_SUBJECT_W, U16("SM: m" + std::to_string(i) + ";CN=c" +
                                             std::to_string(i % kKeys) + ";")),
      admin::Prop::Unicode(PR_MESSAGE_CLASS_W,
                           i % 2 == 0 ? u"IPM.Note" : u"ipm.note.custom.serviceemail"),
      admin::Prop::Unicode(PR_SENDER_EMAIL_ADDRESS_W, u"far@end"),
      admin::Prop::Long(PR_MESSAGE_FLAGS, 0),
      admin::Prop::String8(PR_BODY_A, PayloadOf(i)),
      admin::Prop::Long(PR_MSG_STATUS, static_cast<LONG>(kMsgStatusPlainBody |
                                                         (partial ? kMsgStatusHeadersOnly : 0))),
  };
  Tracked& t = w.tracked[i];
  t.origin = i % 3 == 0 ? w.service : w.inbox;
  t.message = admin::AddMessage(t.origin, spec,
                                IsSilent(i) ? admin::Arrival::kSilent : admin::Arrival::kNewMail);
  if (partial) {
    std::lock_guard<std::mutex> hold(w.partialLock);
    w.partial.push_back(i);
  }
}

// As the device does once asked: the whole message is there.
void CompleteRequested(StressWorld& w) {
  std::vector<std::size_t> pending;
  {
    std::lock_guard<std::mutex> hold(w.partialLock);
    pending.swap(w.partial);
  }
  std::vector<std::size_t> still;
  for (std::size_t i : pending) {
    const std::optional<LONG> status = admin::GetLong(w.tracked[i].message, PR_MSG_STATUS);
    if (!status.has_value()) continue;
    if ((static_cast<ULONG>(*status) & MSGSTATUS_REMOTE_DOWNLOAD) == 0) {
      still.push_back(i);
      continue;
    }
    admin::SetProps(w.tracked[i].message,
                    {admin::Prop::Long(PR_MSG_STATUS, static_cast<LONG>(kMsgStatusPlainBody))});
  }
  std::lock_guard<std::mutex> hold(w.partialLock);
  w.partial.insert(w.partial.end(), still.begin(), still.end());
}

DWORD DeviceThread(void*) {
  StressWorld& w = *g_world;
  std::mt19937 random(7);
  for (std::size_t first = 0; first < w.count; first += kBatch) {
    const std::size_t last = std::min(first + kBatch, w.count);
    // Held notifications reach the engine as one batch.
    admin::HoldNotifications(w.device, true);
    for (std::size_t i = first; i < last; ++i) PutMessage(w, i);
    admin::HoldNotifications(w.device, false);
    if (IsSilent(first)) ScheduleMessageSearch(0);
    Sleep(50 + random() % 400);
    CompleteRequested(w);
  }
  w.feeding = false;
  while (!w.done) {
    Sleep(100);
    CompleteRequested(w);
  }
  return 0;
}

DWORD SenderThread(void* parameter) {
  StressWorld& w = *g_world;
  const int sender = static_cast<int>(reinterpret_cast<std::intptr_t>(parameter));
  static const std::vector<BYTE> data = {1, 2, 3, 4};
  static const std::u16string body =
      u"#043f945bde8c4c49a0cbe15d35abf0a4#out#160d219e19fc456d87b41d34e93ddd35#";
  for (int n = 0; w.feeding; ++n) {
    const std::u16string subject =
        U16("SM: s" + std::to_string(sender) + "-" + std::to_string(n) + ";CN=c0;");
    const HRESULT hr =
        n % 2 == 0
            ? SendInBody(u"far@end", subject.c_str(), u"IPM.Note", body.data(),
                         static_cast<uint32_t>(body.size()))
            : SendAsAttachment(u"far@end", subject.c_str(), u"IPM.Note.Custom.ServiceEmail",
                               data.data(), static_cast<uint32_t>(data.size()), u"message.dat");
    ++w.sends;
    if (hr != S_OK) ++w.failedSends;
    Sleep(100 + 37 * static_cast<DWORD>(sender));
  }
  return 0;
}

// One transient fault after another while the mail comes in: the nth next call of some store
// operation fails, or the nth next allocation of the library or the store. One at a time, so
// that a thread retrying alone (a read waiting out its bound) meets a fault now and then, not
// one on every attempt.
DWORD FaultThread(void*) {
  StressWorld& w = *g_world;
  static const admin::Op kOps[] = {
      admin::Op::kSessionOpenEntry, admin::Op::kGetProps,           admin::Op::kSetProps,
      admin::Op::kOpenProperty,     admin::Op::kStreamRead,         admin::Op::kStreamStat,
      admin::Op::kGetContentsTable, admin::Op::kSetColumns,         admin::Op::kQueryRows,
      admin::Op::kGetRowCount,      admin::Op::kCompareEntryIDs,    admin::Op::kDeleteMessages,
      admin::Op::kCopyMessages,     admin::Op::kOpenEntry,          admin::Op::kCreateMessage,
      admin::Op::kModifyRecipients, admin::Op::kSubmitMessage,      admin::Op::kStreamWrite,
      admin::Op::kStreamCommit,     admin::Op::kGetAttachmentTable, admin::Op::kCreateAttach,
  };
  constexpr HRESULT kFault = MakeHResult(0x80040115u);
  std::mt19937 random(13);
  while (w.feeding) {
    const unsigned nth = 1 + random() % 30;
    const unsigned kind = random() % 4;
    admin::FaultId fault = 0;
    if (kind == 0) {
      ce::testing::FailAllocationAt(nth);
    } else if (kind == 1) {
      fault = admin::FailAllocation(nth);
    } else {
      fault = admin::FailCall(kOps[random() % std::size(kOps)], admin::kAnyObject, nth, kFault);
    }
    ++w.faultsSet;
    for (int waited = 0; waited < 30; ++waited) {
      if (kind == 0 ? ce::testing::FailedAllocationCount() > 0 : admin::FaultHits(fault) > 0) break;
      Sleep(10);
    }
    if (kind == 0) {
      ce::testing::ClearAllocationFaults();
    } else {
      admin::RemoveFault(fault);
    }
    Sleep(random() % 50);
  }
  return 0;
}

// Churn: listeners come and go, consumers are deactivated and come back.
DWORD ChurnThread(void*) {
  StressWorld& w = *g_world;
  std::mt19937 random(11);
  while (w.feeding) {
    HRESULT hr = E_FAIL;
    ListenerHandle churn = RegisterListener(&StressDelivery, &ChurnFilter, &hr);
    const int k = static_cast<int>(random() % kKeys);
    DeactivateListener(w.consumers[k]);
    Sleep(random() % 300);
    ActivateListener(w.consumers[k]);
    Sleep(random() % 200);
    UnregisterListener(churn);
    ++w.churnRounds;
  }
  return 0;
}

class StressTest : public ReliabilityFixture {
 protected:
  void Run(bool faults);
};

TEST_F(StressTest, EveryMessageDeliveredAndAccountedFor) {
  Run(false);
}

// Once the faults stop, the accounting is as exact as without them.
TEST_F(StressTest, EveryMessageDeliveredUnderTransientFaults) {
  Run(true);
}

void StressTest::Run(bool faults) {
  StressWorld world;
  world.faults = faults;
  world.count = StressScale(3000, 1200);
  world.tracked = std::make_unique<Tracked[]>(world.count);
  world.device = device_;
  world.inbox = Inbox();
  world.service = ServiceFolder();
  world.wastebasket = DeletedItems();
  g_world = &world;

  Open();
  for (ListenerHandle& consumer : world.consumers) {
    HRESULT hr = E_FAIL;
    consumer = RegisterListener(&StressDelivery, &ConsumerFilter, &hr);
    ASSERT_EQ(hr, S_OK);
  }
  const DWORD start = ce::testing::Now();
  std::vector<HANDLE> threads;
  threads.push_back(CreateThread(nullptr, 0, DeviceThread, nullptr, 0, nullptr));
  threads.push_back(CreateThread(nullptr, 0, ChurnThread, nullptr, 0, nullptr));
  if (faults) threads.push_back(CreateThread(nullptr, 0, FaultThread, nullptr, 0, nullptr));
  for (int s = 0; s < kSenders; ++s) {
    threads.push_back(CreateThread(nullptr, 0, SenderThread,
                                   reinterpret_cast<void*>(static_cast<std::intptr_t>(s)), 0,
                                   nullptr));
  }
  for (HANDLE t : threads) ASSERT_NE(t, nullptr);
  // The feeding ends by itself; the drain phase then searches until every message is done.
  while (world.feeding) Sleep(1000);
  for (std::size_t t = 1; t < threads.size(); ++t) {
    EXPECT_EQ(WaitForSingleObject(threads[t], INFINITE), WAIT_OBJECT_0);
  }

  auto finished = [&](std::size_t i) {
    const Tracked& t = world.tracked[i];
    if (t.deliveries == 0) return false;
    switch (BehaviourOf(i)) {
      case Behaviour::kKeep:
        return admin::ParentOf(t.message) == t.origin;
      case Behaviour::kMove:
      case Behaviour::kMoveItself:
        return admin::ParentOf(t.message) == DeletedItems();
      default:
        return !admin::Exists(t.message);
    }
  };
  auto unfinished = [&] {
    std::size_t left = 0;
    for (std::size_t i = 0; i < world.count; ++i) left += finished(i) ? 0 : 1;
    return left;
  };
  // A search queues what the PendingQueue holds (64 records) and looks again 30 s later, so a
  // large backlog takes many searches; each round asks for one and lets the engine work.
  const int maxRounds = static_cast<int>(world.count / 16) + 40;
  int rounds = 0;
  for (; rounds < maxRounds && unfinished() > 0; ++rounds) {
    ScheduleMessageSearch(0);
    Sleep(3000);
  }
  world.done = true;
  EXPECT_EQ(WaitForSingleObject(threads[0], INFINITE), WAIT_OBJECT_0);
  for (HANDLE t : threads) CloseHandle(t);

  std::size_t kept = 0, moved = 0, deliveries = 0;
  for (std::size_t i = 0; i < world.count; ++i) {
    EXPECT_TRUE(finished(i)) << "message " << i << ": " << world.tracked[i].deliveries
                             << " deliveries, exists " << admin::Exists(world.tracked[i].message);
    if (!finished(i) && HasFailure() && i > 20) break;
    const Behaviour b = BehaviourOf(i);
    kept += b == Behaviour::kKeep ? 1 : 0;
    moved += b == Behaviour::kMove || b == Behaviour::kMoveItself ? 1 : 0;
    deliveries += static_cast<std::size_t>(world.tracked[i].deliveries.load());
  }
  // Nothing else is left anywhere: none lost, none duplicated.
  EXPECT_EQ(admin::Contents(Inbox()).size() + admin::Contents(ServiceFolder()).size(), kept);
  EXPECT_EQ(admin::Contents(DeletedItems()).size(), moved);
  // Every send that succeeded left its submitted message; a failed one left none, or (when its
  // removal failed too) one unsent message.
  std::size_t submitted = 0, unsent = 0;
  for (ObjectId m : admin::Contents(Outbox())) (admin::IsSubmitted(m) ? submitted : unsent) += 1;
  EXPECT_EQ(submitted, static_cast<std::size_t>(world.sends - world.failedSends));
  EXPECT_LE(unsent, static_cast<std::size_t>(world.failedSends.load()));
  if (!faults) {
    EXPECT_EQ(world.failedSends, 0);
    EXPECT_EQ(world.failedRemoval, 0);
  }
  EXPECT_EQ(world.foreign, 0) << "an outgoing message was delivered";
  EXPECT_EQ(world.badPayload, 0);
  EXPECT_EQ(world.badDeleted, 0);
  EXPECT_EQ(world.notDeleted, 0);
  std::printf(
      "[ stress   ] %zu messages, %zu deliveries (%d of moved messages), %d sends (%d failed), "
      "%d churn rounds, %d faults set, %u s virtual, %d drain rounds\n",
      world.count, deliveries, world.redelivered.load(), world.sends.load(),
      world.failedSends.load(), world.churnRounds, world.faultsSet.load(),
      (ce::testing::Now() - start) / 1000, rounds);

  Close();
  for (ListenerHandle consumer : world.consumers) UnregisterListener(consumer);
  g_world = nullptr;
}

}  // namespace
}  // namespace tarnmail::reliability
