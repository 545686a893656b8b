// The consumed messages: never handed over again, whichever road finds them, and failed
// removals tried again at the retry pass's rhythm, a bounded number of times.
#include "engine/consumed_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "platform/ce/registry_admin.h"
#include "tests/engine/receive_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Op;
using testing::KeySubject;
using testing::ReceiveFixture;

// A session whose ids name the same entry when their last bytes match, and that counts the
// comparisons it is asked for.
class ComparingSession final : public IMAPISession {
 public:
  int comparisons = 0;
  HRESULT QueryInterface(const IID&, void** object) override {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT OpenMsgStore(ULONG, ULONG, const BYTE*, const IID*, ULONG, IMsgStore**) override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT OpenEntry(ULONG, const BYTE*, const IID*, ULONG, ULONG*, IUnknown**) override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT CompareEntryIDs(ULONG size1, const BYTE* id1, ULONG size2, const BYTE* id2, ULONG,
                          ULONG* result) override {
    ++comparisons;
    *result = id1[size1 - 1] == id2[size2 - 1] ? 1 : 0;
    return S_OK;
  }
  HRESULT Advise(ULONG, const BYTE*, ULONG, IMAPIAdviseSink*, ULONG*) override {
    return MAPI_E_NO_SUPPORT;
  }
  HRESULT Unadvise(ULONG) override { return S_OK; }
  HRESULT Logoff(ULONG, ULONG, ULONG) override { return S_OK; }
};

std::vector<BYTE> Id(BYTE first, BYTE last) {
  return {first, 0, 0, last};
}

TEST(ConsumedMessages, EntryIdsAreComparedThroughTheSessionAndHashesSpareComparisons) {
  ConsumedMessages consumed;
  ComparingSession session;
  const std::vector<BYTE> kept = Id(1, 9);
  consumed.Remember(kept.data(), 4, 0x1111, true, S_OK);
  // The same bytes need no session.
  EXPECT_TRUE(consumed.Contains(&session, kept.data(), 4, 0x1111));
  EXPECT_EQ(session.comparisons, 0);
  // Other bytes for the same entry: the session says so.
  const std::vector<BYTE> alias = Id(2, 9);
  EXPECT_TRUE(consumed.Contains(&session, alias.data(), 4, 0x1111));
  EXPECT_EQ(session.comparisons, 1);
  // Another subject is not compared at all; an unknown hash on either side is.
  EXPECT_FALSE(consumed.Contains(&session, alias.data(), 4, 0x2222));
  EXPECT_EQ(session.comparisons, 1);
  EXPECT_TRUE(consumed.Contains(&session, alias.data(), 4, 0));
  EXPECT_EQ(session.comparisons, 2);
  const std::vector<BYTE> other = Id(3, 8);
  EXPECT_FALSE(consumed.Contains(&session, other.data(), 4, 0x1111));
  EXPECT_FALSE(consumed.RemovalsPending());
}

TEST(ConsumedMessages, TheOldestSettledMessageMakesRoomAndWaitingRemovalsStay) {
  ConsumedMessages consumed;
  const std::vector<BYTE> waiting = Id(0, 0);
  consumed.Remember(waiting.data(), 4, 1, false, E_FAIL);  // oldest, removal failed
  EXPECT_TRUE(consumed.RemovalsPending());
  for (ULONG i = 1; i < 256; ++i) {  // 256 remembered in all
    const std::vector<BYTE> id = Id(static_cast<BYTE>(i >> 8), static_cast<BYTE>(i));
    consumed.Remember(id.data(), 4, 1, false, S_OK);
  }
  const std::vector<BYTE> first = Id(0, 1);
  EXPECT_TRUE(consumed.Contains(nullptr, first.data(), 4, 1));
  // Full: the next one takes the place of the oldest settled, not of the one still waiting.
  const std::vector<BYTE> next = Id(9, 9);
  consumed.Remember(next.data(), 4, 1, false, S_OK);
  EXPECT_TRUE(consumed.Contains(nullptr, next.data(), 4, 1));
  EXPECT_FALSE(consumed.Contains(nullptr, first.data(), 4, 1));
  EXPECT_TRUE(consumed.Contains(nullptr, waiting.data(), 4, 1));
  // A later success settles the waiting removal.
  consumed.Remember(waiting.data(), 4, 1, false, S_OK);
  EXPECT_FALSE(consumed.RemovalsPending());
}

TEST(ConsumedMessages, WhenEveryRemovalWaitsTheOldestOfAllMakesRoom) {
  ConsumedMessages consumed;
  for (ULONG i = 0; i < 256; ++i) {
    const std::vector<BYTE> id = Id(static_cast<BYTE>(i >> 8), static_cast<BYTE>(i));
    consumed.Remember(id.data(), 4, 1, false, E_FAIL);
  }
  const std::vector<BYTE> next = Id(9, 9);
  consumed.Remember(next.data(), 4, 1, false, S_OK);
  EXPECT_TRUE(consumed.Contains(nullptr, next.data(), 4, 1));
  const std::vector<BYTE> oldest = Id(0, 0);
  const std::vector<BYTE> second = Id(0, 1);
  EXPECT_FALSE(consumed.Contains(nullptr, oldest.data(), 4, 1));
  EXPECT_TRUE(consumed.Contains(nullptr, second.data(), 4, 1));
  EXPECT_TRUE(consumed.RemovalsPending());
}

// The rules of the memory, written out plainly: the same bytes are remembered once, a new
// message takes the first free place, else the oldest settled one's, else the oldest's; a
// removal that waits is tried once per retry pass until it succeeds or its tries run out.
class ConsumedModel {
 public:
  void Remember(const std::vector<BYTE>& id, ULONG hash, HRESULT removal) {
    for (Held& held : held_) {
      if (held.id != id) continue;
      if (held.hash == 0) held.hash = hash;
      if (SUCCEEDED(removal)) held.tries = 0;
      return;
    }
    if (held_.size() == ConsumedMessages::kCapacity) {
      auto victim =
          std::find_if(held_.begin(), held_.end(), [](const Held& h) { return h.tries == 0; });
      held_.erase(victim != held_.end() ? victim : held_.begin());
    }
    held_.push_back({id, hash, FAILED(removal) ? ConsumedMessages::kRemovalAttempts : 0, false});
  }
  bool FoundAgain(const std::vector<BYTE>& id) {
    for (Held& held : held_) {
      if (held.id != id) continue;
      // Settled by success, so made once more; given up stays given up.
      if (held.tries == 0 && !held.gaveUp) held.tries = ConsumedMessages::kRemovalAttempts;
      return true;
    }
    return false;
  }
  // A retry pass in which every removal fails.
  void RetryFailing() {
    for (Held& held : held_) {
      if (held.tries == 0) continue;
      if (--held.tries == 0) held.gaveUp = true;
    }
  }
  bool Contains(const std::vector<BYTE>& id) const {
    return std::any_of(held_.begin(), held_.end(), [&](const Held& h) { return h.id == id; });
  }
  bool RemovalsPending() const {
    return std::any_of(held_.begin(), held_.end(), [](const Held& h) { return h.tries != 0; });
  }

 private:
  struct Held {
    std::vector<BYTE> id;
    ULONG hash;
    ULONG tries;  // 0: settled
    bool gaveUp;
  };
  std::vector<Held> held_;  // oldest first
};

// Many removals, some failing, retry passes that fail, over more messages than the memory
// holds, against the model. Ids of 20 bytes; some pairs share their last eight bytes and
// differ only before them.
TEST(ConsumedMessages, EveryStepAgreesWithThePlainRules) {
  std::mt19937 random(7);
  std::vector<std::vector<BYTE>> ids;
  for (ULONG n = 0; n < 600; ++n) {
    std::vector<BYTE> id(20, 0x5A);
    id[2] = static_cast<BYTE>(n % 3);  // the same end, three times over
    id[18] = static_cast<BYTE>(n / 3);
    id[19] = static_cast<BYTE>(n / 3 >> 8);
    ids.push_back(id);
  }
  ConsumedMessages consumed;
  ConsumedModel model;
  for (int step = 0; step < 20000; ++step) {
    const std::vector<BYTE>& id = ids[random() % ids.size()];
    const ULONG hash = random() % 4;  // 0: unknown
    const auto size = static_cast<ULONG>(id.size());
    switch (random() % 9) {
      case 0:
      case 1:
      case 2:
      case 3: {
        const HRESULT removal = random() % 3 == 0 ? E_FAIL : S_OK;
        consumed.Remember(id.data(), size, hash, true, removal);
        model.Remember(id, hash, removal);
        break;
      }
      case 4:
      case 5:
        ASSERT_EQ(consumed.FoundAgain(nullptr, id.data(), size, hash), model.FoundAgain(id))
            << "step " << step;
        break;
      case 6:
        // Without a session every removal fails.
        consumed.RetryRemovals(nullptr, 0, [] { return false; });
        model.RetryFailing();
        break;
      default:
        ASSERT_EQ(consumed.Contains(nullptr, id.data(), size, hash), model.Contains(id))
            << "step " << step;
    }
    ASSERT_EQ(consumed.RemovalsPending(), model.RemovalsPending()) << "step " << step;
    // Every waiting removal was last tried in this second at the latest: due at once or never.
    ASSERT_EQ(consumed.NextRemovalDue(0), model.RemovalsPending() ? 0u : INFINITE)
        << "step " << step;
  }
}

// Store-sized entry ids (20 bytes) that differ in one byte anywhere are different ids; only
// the same bytes are the same id without asking the session.
TEST(ConsumedMessages, IdsDifferingInAnyOneByteAreNotTheSameBytes) {
  ConsumedMessages consumed;
  const std::vector<BYTE> kept(20, 7);
  consumed.Remember(kept.data(), 20, 0, true, S_OK);
  EXPECT_TRUE(consumed.Contains(nullptr, std::vector<BYTE>(20, 7).data(), 20, 0));
  for (const std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{12}, std::size_t{19}}) {
    std::vector<BYTE> other = kept;
    other[at] = 8;
    EXPECT_FALSE(consumed.Contains(nullptr, other.data(), 20, 0)) << "byte " << at;
    // Remembering it adds a second entry instead of settling the first.
    consumed.Remember(other.data(), 20, 0, true, E_FAIL);
    EXPECT_TRUE(consumed.Contains(nullptr, other.data(), 20, 0));
  }
  EXPECT_TRUE(consumed.RemovalsPending());
}

class ConsumedDeliveryTest : public ReceiveFixture {
 protected:
  void SetUp() override {
    ReceiveFixture::SetUp();
    ce::admin::RegistryClear();
  }
  void TearDown() override {
    ReceiveFixture::TearDown();
    ce::admin::RegistryClear();
  }
  // The first delivery asks for a search and waits inside its callback, so that the search
  // reads the message's row before the removal and queues a record of it after.
  void OldRecordAfterTheRemoval(int32_t reply) {
    first_ = true;
    testing::Script().during = [this, reply](IncomingMessage*, const testing::Delivered&) {
      if (first_) {
        first_ = false;
        ScheduleMessageSearch(0);
        Sleep(1000);
      }
      return reply;
    };
  }
  static std::vector<DWORD> Times(Op op, ObjectId object) {
    std::vector<DWORD> times;
    for (const admin::Call& call : admin::FindCalls({op, object, {}, {}})) {
      times.push_back(call.time);
    }
    return times;
  }
  bool first_ = true;  // only the first delivery waits
};

// An old record of a consumed message, dispatched after its removal: dropped, with no search.
TEST_F(ConsumedDeliveryTest, ARecordMadeBeforeTheRemovalIsDropped) {
  StartListening();
  struct Case {
    int32_t reply;
    bool removalFails;
    const char* name;
  };
  for (const Case& c : {Case{2, false, "moved"}, Case{1, false, "deleted"},
                        Case{2, true, "move failed"}, Case{1, true, "delete failed"}}) {
    SCOPED_TRACE(c.name);
    admin::ClearFaults();
    OldRecordAfterTheRemoval(c.reply);
    // Armed before the message comes, so the first removal meets it.
    if (c.removalFails) {
      admin::FailCall(c.reply == 1 ? Op::kDeleteMessages : Op::kCopyMessages, Inbox(), 1, E_FAIL);
    }
    const ObjectId message = Put(Inbox(), Transport(KeySubject(c.name)));
    Run(1500);
    admin::ClearCallLog();
    Run(40000);
    EXPECT_EQ(DeliveryCount(KeySubject(c.name)), 1u);
    // Removed in the end (a failed removal by a later try), and no search was needed.
    if (c.reply == 1) {
      EXPECT_FALSE(admin::Exists(message));
    } else {
      EXPECT_EQ(admin::ParentOf(message), DeletedItems());
    }
    EXPECT_TRUE(ScanTimes(Inbox()).empty());
    testing::Script().during = nullptr;
  }
}

// A message whose removal failed stays in the searched folder: a search finds it and it is
// not handed over again. The removal is tried again every 2000 ms until it succeeds.
TEST_F(ConsumedDeliveryTest, AFailedRemovalIsTriedAgainAtTheRetryRhythmAndNotDeliveredAgain) {
  StartListening();
  testing::Script().reply = 2;
  admin::FailCall(Op::kCopyMessages, Inbox(), 1, E_FAIL, 3);
  const ObjectId message = Put(Inbox(), Transport(KeySubject("stays")));
  Run(1000);
  ASSERT_EQ(DeliveryCount(KeySubject("stays")), 1u);
  EXPECT_EQ(admin::ParentOf(message), Inbox());
  ScheduleMessageSearch(0);
  Run(20000);
  EXPECT_EQ(DeliveryCount(KeySubject("stays")), 1u);
  EXPECT_FALSE(ScanTimes(Inbox()).empty());
  EXPECT_EQ(admin::ParentOf(message), DeletedItems());
  const std::vector<DWORD> tries = Times(Op::kCopyMessages, Inbox());
  ASSERT_EQ(tries.size(), 4u);  // three failures, then the move
  for (std::size_t i = 1; i < tries.size(); ++i) EXPECT_EQ(tries[i] - tries[i - 1], 2000u);
}

// A removal that keeps failing is given up after its bounded tries; the message is still
// not handed over again.
TEST_F(ConsumedDeliveryTest, ARemovalThatKeepsFailingIsTriedABoundedNumberOfTimes) {
  StartListening();
  testing::Script().reply = 1;
  admin::FailCall(Op::kDeleteMessages, Inbox(), 1, E_FAIL, admin::kForever);
  const ObjectId message = Put(Inbox(), Transport(KeySubject("stuck")));
  Run(1000);
  Run(60 * 2000 + 20000);
  // The first removal, then 60 more, 2000 ms apart.
  EXPECT_EQ(admin::CountCalls(Op::kDeleteMessages, Inbox()), 61u);
  EXPECT_FALSE(Engine()->Delivery.Consumed.RemovalsPending());
  ScheduleMessageSearch(0);
  Run(1000);
  EXPECT_EQ(DeliveryCount(KeySubject("stuck")), 1u);
  EXPECT_TRUE(admin::Exists(message));
}

// The application removed the message itself inside its callback and answered 0: a record
// made before is dropped all the same.
TEST_F(ConsumedDeliveryTest, AMessageTheApplicationRemovedIsNotDeliveredAgain) {
  StartListening();
  bool first = true;
  testing::Script().during = [&first](IncomingMessage*, const testing::Delivered& d) {
    if (first) {
      first = false;
      ScheduleMessageSearch(0);
      Sleep(1000);
      EXPECT_EQ(
          DeleteMessageFromStore(d.entryId.data(), static_cast<uint32_t>(d.entryId.size()), 0),
          S_OK);
    }
    return 0;
  };
  const ObjectId message = Put(Inbox(), Transport(KeySubject("by hand")));
  Run(5000);
  EXPECT_EQ(DeliveryCount(KeySubject("by hand")), 1u);
  EXPECT_EQ(admin::ParentOf(message), DeletedItems());
}

// A message the listener kept (answer 0) is not consumed: a search offers it again, as before.
TEST_F(ConsumedDeliveryTest, AKeptMessageIsStillOfferedAgainBySearches) {
  StartListening();
  Put(Inbox(), Transport(KeySubject("kept")));
  Run(1000);
  ScheduleMessageSearch(0);
  Run(1000);
  EXPECT_EQ(DeliveryCount(KeySubject("kept")), 2u);
}

}  // namespace
}  // namespace tarnmail
