/*
 * Exercises the counted opening and closing of the MAPI session behind g_Transport. An opening
 * runs MAPIInitialize, logon, store and name registration in that order, and the closing runs when
 * the count falls from 1 to 0. The tests read what happened from the call log, and look for
 * leftovers in the counts of objects, buffers and MAPI initialisations. A failed
 * InitializeTransport also raises InitCount, so it needs its own UninitializeTransport before the
 * next attempt can start from 0.
 */
#include "frame/transport_session.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "engine/engine_start.h"
#include "engine/notification_engine.h"
#include "frame/transport_state.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "store/special_folder.h"
#include "tarnmail.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Op;

class TransportSessionTest : public testing::StoreFixture {
 protected:
  // Each test makes the first opening itself, so that InitCount starts at 0 and the opening's
  // calls can be counted.
  bool OpenOnSetUp() const override { return false; }

  std::size_t Count(Op op) const { return admin::CountCalls(op); }
  // The global calls that open or close a session, in log order.
  std::vector<Op> SessionCalls() const {
    std::vector<Op> ops;
    for (const admin::Call& call : admin::CallLog()) {
      // Buffer frees, releases and MAPIUninitialize are left out, so an expected list needs just
      // the five ops named here.
      switch (call.op) {
        case Op::kMAPIInitialize:
        case Op::kMAPILogonEx:
        case Op::kOpenMsgStore:
        case Op::kGetIDsFromNames:
        case Op::kLogoff:
          ops.push_back(call.op);
          break;
        default:
          break;
      }
    }
    return ops;
  }
};

TEST_F(TransportSessionTest, TwoInitializationsLogOnOnce) {
  EXPECT_EQ(InitializeTransport(), S_OK);
  EXPECT_EQ(InitializeTransport(), S_OK);
  EXPECT_EQ(g_Transport.InitCount, 2);
  EXPECT_TRUE(IsStoreReady());
  EXPECT_EQ(SessionCalls(), (std::vector<Op>{Op::kMAPIInitialize, Op::kMAPILogonEx,
                                             Op::kOpenMsgStore, Op::kGetIDsFromNames}))
      << admin::DumpCallLog();
  EXPECT_EQ(admin::InitializeCount(), 1);

  // From 2 to 1: another user remains, so nothing is logged off.
  UninitializeTransport();
  EXPECT_EQ(g_Transport.InitCount, 1);
  EXPECT_TRUE(IsStoreReady());
  EXPECT_EQ(Count(Op::kLogoff), 0u);

  UninitializeTransport();
  EXPECT_EQ(g_Transport.InitCount, 0);
  EXPECT_FALSE(IsStoreReady());
  EXPECT_EQ(Count(Op::kLogoff), 1u);
  EXPECT_EQ(g_Transport.Session, nullptr);
  EXPECT_EQ(g_Transport.Store, nullptr);
  EXPECT_EQ(admin::InitializeCount(), 0);
  EXPECT_EQ(ObjectsSinceSetUp(), 0);
}

TEST_F(TransportSessionTest, InitializeWhileOpenTouchesNoMapi) {
  ASSERT_EQ(InitializeTransport(), S_OK);
  admin::ClearCallLog();
  EXPECT_EQ(InitializeTransport(), S_OK);
  EXPECT_TRUE(admin::CallLog().empty()) << admin::DumpCallLog();
  UninitializeTransport();
  UninitializeTransport();
}

TEST_F(TransportSessionTest, LogonFailureReturnsItsResultAndTheUninitializeFindsNothing) {
  admin::FailCall(Op::kMAPILogonEx, admin::kAnyObject, 1, MAPI_E_LOGON_FAILED);
  EXPECT_EQ(InitializeTransport(), MAPI_E_LOGON_FAILED);
  EXPECT_FALSE(IsStoreReady());
  // The failed call keeps its reference, so the caller owes an UninitializeTransport just as after
  // a success.
  EXPECT_EQ(g_Transport.InitCount, 1);
  EXPECT_EQ(g_Transport.Session, nullptr);
  EXPECT_EQ(admin::InitializeCount(), 0) << "the failed initialisation uninitialises MAPI";

  admin::ClearCallLog();
  // Going from 1 to 0 runs the shutdown although the failed opening has already cleaned up. With
  // no session or store left, the one call it makes is MAPIUninitialize, and the initialisation
  // count stays at 0 instead of going negative.
  UninitializeTransport();
  EXPECT_EQ(g_Transport.InitCount, 0);
  // Only MAPIUninitialize: nothing else is called.
  ASSERT_EQ(admin::CallLog().size(), 1u) << admin::DumpCallLog();
  EXPECT_EQ(admin::CallLog()[0].op, Op::kMAPIUninitialize);
  EXPECT_EQ(admin::InitializeCount(), 0);
}

// One step of the opening whose failure makes InitializeTransport fail. Name registration is not
// such a step: the store opens even when it fails.
struct OpenFailure {
  Op op;
  HRESULT result;
  std::size_t logoffs;  // the session is logged off when it was opened
};

TEST_F(TransportSessionTest, EveryOpeningFailureTearsDownWhatWasMade) {
  const OpenFailure cases[] = {
      {Op::kMAPIInitialize, MAPI_E_NOT_INITIALIZED, 0},
      {Op::kMAPILogonEx, MAPI_E_LOGON_FAILED, 0},
      {Op::kOpenMsgStore, MAPI_E_NO_ACCESS, 1},
  };
  for (const OpenFailure& c : cases) {
    SCOPED_TRACE(admin::OpName(c.op));
    // Count reads the whole log, so each case has to begin with an empty one.
    admin::ClearCallLog();
    const admin::FaultId fault = admin::FailCall(c.op, admin::kAnyObject, 1, c.result);
    EXPECT_EQ(InitializeTransport(), c.result);
    admin::RemoveFault(fault);
    EXPECT_FALSE(IsStoreReady());
    EXPECT_EQ(g_Transport.InitCount, 1);
    EXPECT_EQ(g_Transport.Session, nullptr);
    EXPECT_EQ(g_Transport.Store, nullptr);
    EXPECT_EQ(Count(Op::kLogoff), c.logoffs);
    // The names are asked for after the store is open, a point that none of these failures lets
    // the opening reach.
    EXPECT_EQ(Count(Op::kGetIDsFromNames), 0u);
    EXPECT_EQ(admin::InitializeCount(), 0);
    EXPECT_EQ(ObjectsSinceSetUp(), 0);
    // Takes the count from 1 back to 0; without it the next case would find InitCount at 2.
    UninitializeTransport();
    EXPECT_EQ(g_Transport.InitCount, 0);
  }
}

TEST_F(TransportSessionTest, OpeningThatSucceedsWithoutItsObjectIsAFailure) {
  const Op ops[] = {Op::kMAPILogonEx, Op::kOpenMsgStore};
  for (Op op : ops) {
    SCOPED_TRACE(admin::OpName(op));
    // The call reports success but yields no object. The opening has to turn that into E_FAIL,
    // since its next step would work on a null session or store.
    const admin::FaultId fault = admin::SucceedWithoutObject(op, admin::kAnyObject, 1);
    EXPECT_EQ(InitializeTransport(), E_FAIL);
    admin::RemoveFault(fault);
    EXPECT_FALSE(IsStoreReady());
    EXPECT_EQ(g_Transport.Session, nullptr);
    EXPECT_EQ(admin::InitializeCount(), 0);
    UninitializeTransport();
  }
  EXPECT_EQ(ObjectsSinceSetUp(), 0);
}

// Closing depends on the count going from 1 to 0, while opening depends on the store being closed.
// The count here runs 0, -1, 0, -1, 0, 1, 0. The store opens at the first step back to 0 and
// closes at the last one, which gives one logon and one logoff in all.
TEST_F(TransportSessionTest, CountBelowZeroTearsNothingDown) {
  UninitializeTransport();
  EXPECT_EQ(g_Transport.InitCount, -1);
  EXPECT_TRUE(admin::CallLog().empty()) << admin::DumpCallLog();

  // Back to 0, and the store is opened because it was closed.
  EXPECT_EQ(InitializeTransport(), S_OK);
  EXPECT_EQ(g_Transport.InitCount, 0);
  EXPECT_TRUE(IsStoreReady());
  // Going from 0 to -1 is not the last reference: the store stays open.
  UninitializeTransport();
  EXPECT_EQ(g_Transport.InitCount, -1);
  EXPECT_TRUE(IsStoreReady());
  EXPECT_EQ(InitializeTransport(), S_OK);
  EXPECT_EQ(InitializeTransport(), S_OK);
  EXPECT_EQ(g_Transport.InitCount, 1);
  EXPECT_EQ(Count(Op::kMAPILogonEx), 1u);
  UninitializeTransport();
  EXPECT_EQ(g_Transport.InitCount, 0);
  EXPECT_FALSE(IsStoreReady());
  EXPECT_EQ(Count(Op::kLogoff), 1u);
}

TEST_F(TransportSessionTest, ShutdownFreesTheCacheAndLeavesTagsAndCount) {
  ASSERT_EQ(InitializeTransport(), S_OK);
  // Kept for comparison after the shutdown, which leaves the tags as they are; the next opening
  // writes them anew.
  const ULONG firstTag = g_Transport.NamedPropTags[FolderSyncFlags];
  ASSERT_NE(firstTag, 0u);
  for (SpecialFolder folder : {SpecialFolder::IpmSubtree, SpecialFolder::IncomingFolder,
                               SpecialFolder::OutgoingFolder, SpecialFolder::Wastebasket}) {
    const SPropValue* id = nullptr;
    ASSERT_EQ(GetSpecialFolderId(folder, &id), S_OK);
    ASSERT_NE(id, nullptr);
  }
  // Each of the four lookups leaves one cached buffer, which belongs to the cache and not to the
  // caller.
  EXPECT_EQ(BuffersSinceSetUp(), 4);
  // Sets the flag without StartEngine, to show that the shutdown clears it even when no engine was
  // started.
  InterlockedExchange(&g_Transport.EngineStarted, 1);

  // Called directly, past the counting in UninitializeTransport, so InitCount is still 1
  // afterwards.
  ShutdownTransport();
  EXPECT_EQ(BuffersSinceSetUp(), 0);
  for (SPropValue* slot : g_Transport.SpecialFolderCache) EXPECT_EQ(slot, nullptr);
  EXPECT_FALSE(IsStoreReady());
  EXPECT_FALSE(IsEngineStarted());
  EXPECT_EQ(g_Transport.NamedPropTags[FolderSyncFlags], firstTag);
  EXPECT_EQ(g_Transport.InitCount, 1);
  EXPECT_EQ(admin::InitializeCount(), 0);
  // Reset by hand, because an UninitializeTransport would go from 1 to 0 and run the shutdown a
  // second time.
  g_Transport.InitCount = 0;
}

// The teardown's fixed order, from the call log: the cached ids (in slot order), then the
// store, then the session's logoff (and its release), then MAPI itself.
TEST_F(TransportSessionTest, ShutdownReleasesInItsFixedOrder) {
  ASSERT_EQ(InitializeTransport(), S_OK);
  // The folders are looked up in another order than their slots, so the log can tell freeing by
  // slot from freeing by lookup. The wastebasket is looked up first, yet its id 35E30102 is the
  // last one freed.
  for (SpecialFolder folder : {SpecialFolder::Wastebasket, SpecialFolder::IpmSubtree,
                               SpecialFolder::OutgoingFolder, SpecialFolder::IncomingFolder}) {
    const SPropValue* id = nullptr;
    ASSERT_EQ(GetSpecialFolderId(folder, &id), S_OK);
  }
  // Drops the opening and the lookups, so that the log holds the teardown alone.
  admin::ClearCallLog();
  UninitializeTransport();
  std::vector<std::string> order;
  for (const admin::Call& call : admin::CallLog()) {
    // The op, then the freed value's tag or the released object's kind ("store", "session").
    char step[64];
    if (call.op == Op::kMAPIFreeBuffer) {
      // Stops the test before tags[0] is read from a free that logged no tag.
      ASSERT_EQ(call.tags.size(), 1u) << admin::DumpCallLog();
      std::snprintf(step, sizeof step, "%s %08X", admin::OpName(call.op), call.tags[0]);
    } else if (call.op == Op::kRelease) {
      // The kind is the part of the name before its first space, and a name without a space is
      // used whole. Cutting it there keeps the expected steps free of whatever follows the kind.
      const std::size_t kind = call.objectName.find(' ');
      std::snprintf(step, sizeof step, "%s %.*s", admin::OpName(call.op),
                    static_cast<int>(kind == std::string::npos ? call.objectName.size() : kind),
                    call.objectName.c_str());
    } else {
      std::snprintf(step, sizeof step, "%s", admin::OpName(call.op));
    }
    order.emplace_back(step);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"MAPIFreeBuffer 35E00102", "MAPIFreeBuffer 81060102",
                                             "MAPIFreeBuffer 81040102", "MAPIFreeBuffer 35E30102",
                                             "Release store", "Logoff", "Release session",
                                             "MAPIUninitialize"}))
      << admin::DumpCallLog();
  const admin::Call logoff = admin::FindCalls({Op::kLogoff, admin::kAnyObject, {}, {}}).at(0);
  EXPECT_EQ(logoff.flags, 0u);
}

TEST_F(TransportSessionTest, ReopeningRegistersTheNamesAgain) {
  ASSERT_EQ(InitializeTransport(), S_OK);
  UninitializeTransport();
  // The shutdown keeps the tags, so a marker is needed to show that the second opening really
  // writes the slot again.
  g_Transport.NamedPropTags[PermanentDelete] = 0x12345678;
  ASSERT_EQ(InitializeTransport(), S_OK);
  // The log has not been cleared since the test began, so both openings are counted.
  EXPECT_EQ(Count(Op::kGetIDsFromNames), 2u);
  EXPECT_EQ(Count(Op::kMAPILogonEx), 2u);
  EXPECT_NE(g_Transport.NamedPropTags[PermanentDelete], 0x12345678u);
  EXPECT_NE(g_Transport.NamedPropTags[PermanentDelete], 0u);
  UninitializeTransport();
}

// Every store call of the opening fails once, at each of its uses in turn, and then every
// store buffer and library allocation in turn: the result is the failure or a success, and
// nothing is left behind.
TEST_F(TransportSessionTest, FaultSweepOfTheOpening) {
  const Op ops[] = {Op::kMAPIInitialize, Op::kMAPILogonEx, Op::kOpenMsgStore, Op::kGetIDsFromNames};
  for (Op op : ops) {
    // Rising nth finds the number of uses without the test having to know it. The opening logs on
    // once, so for that op nth 1 hits and gives MAPI_E_BUSY, while nth 2 is never reached, gives
    // S_OK and ends the loop.
    for (unsigned nth = 1;; ++nth) {
      SCOPED_TRACE(::testing::Message() << admin::OpName(op) << " #" << nth);
      const admin::FaultId fault = admin::FailCall(op, admin::kAnyObject, nth, MAPI_E_BUSY);
      const HRESULT hr = InitializeTransport();
      const unsigned hits = admin::FaultHits(fault);
      admin::RemoveFault(fault);
      const bool registrationOnly = op == Op::kGetIDsFromNames;
      // The condition groups as (hits == 0 || registrationOnly) ? S_OK : MAPI_E_BUSY. A failed
      // name registration does not fail the opening, so S_OK is expected there even when the fault
      // was hit.
      EXPECT_EQ(hr, hits == 0 || registrationOnly ? S_OK : MAPI_E_BUSY);
      EXPECT_EQ(IsStoreReady(), SUCCEEDED(hr));
      UninitializeTransport();
      EXPECT_EQ(ObjectsSinceSetUp(), 0);
      EXPECT_EQ(BuffersSinceSetUp(), 0);
      EXPECT_EQ(admin::InitializeCount(), 0);
      if (hits == 0) {
        // A sweep that ended at nth 1 would have injected no failure at all.
        EXPECT_GT(nth, 1u) << "the opening makes this call";
        break;
      }
    }
  }
  // Two separate injectors: one fails the library's own allocations, the other the buffers handed
  // out by the store side. Each has its own way to report a hit and to be cleared.
  for (bool library : {false, true}) {
    for (unsigned nth = 1;; ++nth) {
      SCOPED_TRACE(::testing::Message()
                   << (library ? "library" : "store") << " allocation #" << nth);
      admin::FaultId fault = 0;
      if (library) {
        ce::testing::FailAllocationAt(nth);
      } else {
        fault = admin::FailAllocation(nth);
      }
      const HRESULT hr = InitializeTransport();
      const bool hit =
          library ? ce::testing::FailedAllocationCount() > 0 : admin::FaultHits(fault) > 0;
      if (library) {
        ce::testing::ClearAllocationFaults();
      } else {
        admin::RemoveFault(fault);
      }
      // After a hit the result is not fixed, because a failure during name registration still lets
      // the store open. What must hold is that the result and IsStoreReady agree.
      EXPECT_EQ(IsStoreReady(), SUCCEEDED(hr));
      if (!hit) {
        EXPECT_EQ(hr, S_OK);
      }
      // Needed after failures as well, since they too raised the count; the leak checks below then
      // apply to both outcomes.
      UninitializeTransport();
      EXPECT_EQ(ObjectsSinceSetUp(), 0);
      EXPECT_EQ(BuffersSinceSetUp(), 0);
      EXPECT_EQ(admin::InitializeCount(), 0);
      if (!hit) {
        EXPECT_GT(nth, 1u) << "the opening allocates";
        break;
      }
    }
  }
}

TEST_F(TransportSessionTest, OpeningAndTheEnginesAdviseUseTheirFixedArguments) {
  ASSERT_EQ(InitializeTransport(), S_OK);
  ASSERT_EQ(StartEngine(), S_OK);
  // Returns an empty Call when none was logged, so a missing call is reported as a failed
  // expectation instead of reading calls[0] from an empty vector.
  const auto one = [](Op op) {
    const std::vector<admin::Call> calls = admin::FindCalls({op, admin::kAnyObject, {}, {}});
    EXPECT_EQ(calls.size(), 1u) << admin::OpName(op);
    return calls.empty() ? admin::Call{} : calls[0];
  };
  EXPECT_EQ(one(Op::kMAPILogonEx).flags, 0u);
  const admin::Call store = one(Op::kOpenMsgStore);
  EXPECT_EQ(store.flags, 0u);
  EXPECT_EQ(store.size, 0u) << "the default store: an empty entry id";
  EXPECT_FALSE(store.iid.has_value());
  const admin::Call advise = one(Op::kAdvise);
  EXPECT_EQ(advise.flags, fnevNewMail | fnevObjectCreated);  // the event mask, 6
  EXPECT_EQ(advise.size, 0u) << "no entry id: the whole store";
  // The log keeps the connection number in done for the advise and in size for the unadvise. Equal
  // numbers show that the shutdown ended the very subscription the engine made.
  const ULONG connection = advise.done;
  UninitializeTransport();
  EXPECT_EQ(one(Op::kUnadvise).size, connection);
}

TEST_F(TransportSessionTest, ShutdownStopsTheEngineBeforeTheSessionGoes) {
  ASSERT_EQ(InitializeTransport(), S_OK);
  ASSERT_EQ(StartEngine(), S_OK);
  ASSERT_NE(g_Transport.Engine, nullptr);
  EXPECT_TRUE(IsEngineStarted());
  EXPECT_EQ(admin::AdviseCount(device_), 1u);

  UninitializeTransport();
  EXPECT_EQ(g_Transport.Engine, nullptr);
  EXPECT_FALSE(IsEngineStarted());
  EXPECT_EQ(admin::AdviseCount(device_), 0u);
  // The engine's thread must have ended by the time UninitializeTransport returns, or it could
  // still use the store being released.
  EXPECT_EQ(ce::testing::PlatformThreadCount(), 0u);
  std::vector<Op> order;
  for (const admin::Call& call : admin::CallLog()) {
    if (call.op == Op::kUnadvise || call.op == Op::kLogoff) order.push_back(call.op);
  }
  // The subscription belongs to the store, so it has to be ended while the session is still logged
  // on.
  EXPECT_EQ(order, (std::vector<Op>{Op::kUnadvise, Op::kLogoff})) << admin::DumpCallLog();
}

}  // namespace
}  // namespace tarnmail
