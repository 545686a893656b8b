/*
 * Checks how special folder ids are fetched from the store, kept in g_Transport.SpecialFolderCache
 * and used to open a folder or compare an id. Results are judged by the admin call log and the
 * count of live store buffers, so a repeated fetch or a leaked array shows even when the returned
 * value is right. Cached arrays belong to the transport until UninitializeTransport, so no test
 * frees one. Two tests place a FakeStore from their own stack in g_Transport.Store and put the
 * real store back before they return.
 */
#include "store/special_folder.h"

#include <gtest/gtest.h>

#include <vector>

#include "frame/transport_state.h"
#include "platform/ce/kernel.h"
#include "platform/mapi/admin.h"
#include "platform/mapi/tags.h"
#include "tarnmail.h"
#include "tests/support/fake_store.h"
#include "tests/support/store_fixture.h"

namespace tarnmail {
namespace {

namespace admin = mapi::admin;
using admin::Op;
using admin::Special;

// Ties a folder to the store property that holds its entry id and to the fake device's own name
// for it, so a fetched id can be compared with one obtained by another route.
struct FolderCase {
  SpecialFolder folder;
  ULONG tag;
  Special special;
};
// The first test expects one live buffer per row, 4 in all, so a new row changes that number too.
constexpr FolderCase kFolders[] = {
    {SpecialFolder::IpmSubtree, PR_IPM_SUBTREE_ENTRYID, Special::kIpmSubtree},
    {SpecialFolder::IncomingFolder, PR_CE_INBOX_ENTRYID, Special::kInbox},
    {SpecialFolder::OutgoingFolder, PR_CE_OUTBOX_ENTRYID, Special::kOutbox},
    {SpecialFolder::Wastebasket, PR_IPM_WASTEBASKET_ENTRYID, Special::kDeletedItems},
};

// The value must be a binary property: Value is a union, and bin is meaningful only for that type.
std::vector<BYTE> Bytes(const SPropValue* value) {
  return std::vector<BYTE>(value->Value.bin.lpb, value->Value.bin.lpb + value->Value.bin.cb);
}

class SpecialFolderTest : public testing::StoreFixture {
 protected:
  // Counts only GetProps calls on the store object that name this tag, so reads of other folders'
  // ids don't disturb the figure.
  std::size_t StoreReads(ULONG tag) const {
    return admin::CountCalls({Op::kGetProps, StoreObject(), tag, {}});
  }
};

TEST_F(SpecialFolderTest, EachIdIsFetchedOnceAndKeptUntilShutdown) {
  for (const FolderCase& c : kFolders) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(SpecialFolderTag(c.folder), c.tag);
    const SPropValue* first = nullptr;
    ASSERT_EQ(GetSpecialFolderId(c.folder, &first), S_OK);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->ulPropTag, c.tag);
    EXPECT_EQ(Bytes(first), admin::EntryIdOf(Folder(c.special)));
    const SPropValue* second = nullptr;
    EXPECT_EQ(GetSpecialFolderId(c.folder, &second), S_OK);
    // Compares pointers, not bytes: the second lookup must hand out the cached array itself, not
    // an equal copy.
    EXPECT_EQ(second, first);
    EXPECT_EQ(StoreReads(c.tag), 1u);
    const std::vector<admin::Call> reads =
        admin::FindCalls({Op::kGetProps, StoreObject(), c.tag, {}});
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].flags, MAPI_UNICODE);
  }
  // One array per folder stays allocated: the 4 rows leave 4 buffers, and the repeated lookups
  // added none.
  EXPECT_EQ(BuffersSinceSetUp(), 4);

  // Only the shutdown empties the cache; the next session fetches afresh.
  UninitializeTransport();
  EXPECT_EQ(BuffersSinceSetUp(), 0);
  ASSERT_EQ(InitializeTransport(), S_OK);
  for (const FolderCase& c : kFolders) {
    const SPropValue* value = nullptr;
    ASSERT_EQ(GetSpecialFolderId(c.folder, &value), S_OK);
    ASSERT_NE(value, nullptr);
    // The log still holds the read made before the shutdown, so one new fetch brings the count to
    // 2.
    EXPECT_EQ(StoreReads(c.tag), 2u);
  }
}

class NoWastebasketTest : public SpecialFolderTest {
 protected:
  admin::DeviceOptions Options() const override {
    admin::DeviceOptions options;
    options.omitStoreProps = {PR_IPM_WASTEBASKET_ENTRYID};
    return options;
  }
};

TEST_F(NoWastebasketTest, AMissingPropertyGivesNullAndIsAskedAgain) {
  for (int i = 1; i <= 2; ++i) {
    // Starts as a non-null junk pointer, so the null check below proves that the lookup wrote the
    // output.
    const SPropValue* value = reinterpret_cast<const SPropValue*>(this);
    // Accepts any success code, since MAPI reports a missing property with a warning rather than a
    // failure.
    EXPECT_GE(GetSpecialFolderId(SpecialFolder::Wastebasket, &value), 0);
    EXPECT_EQ(value, nullptr);
    // The missing id is not remembered: round 1 has made one read and round 2 has made two.
    EXPECT_EQ(StoreReads(PR_IPM_WASTEBASKET_ENTRYID), static_cast<std::size_t>(i));
  }
  IMAPIFolder* folder = reinterpret_cast<IMAPIFolder*>(this);
  EXPECT_GE(OpenSpecialFolder(SpecialFolder::Wastebasket, &folder), 0);
  EXPECT_EQ(folder, nullptr);
  const std::vector<BYTE> id = admin::EntryIdOf(DeletedItems());
  // The folder itself exists and its id is valid, but with no wastebasket id to compare against
  // the answer is FALSE.
  EXPECT_EQ(IsSpecialFolder(SpecialFolder::Wastebasket, static_cast<ULONG>(id.size()), id.data()),
            FALSE);
  // The arrays returned by these unsuccessful reads were freed, because none of them went into the
  // cache.
  EXPECT_EQ(BuffersSinceSetUp(), 0);
}

TEST_F(SpecialFolderTest, AFailedFetchCachesNothing) {
  // Only the first read fails, so the second lookup below succeeds if the failure left nothing
  // behind in the cache slot.
  admin::FailCall(Op::kGetProps, StoreObject(), 1, MAPI_E_BUSY);
  const SPropValue* value = nullptr;
  EXPECT_EQ(GetSpecialFolderId(SpecialFolder::OutgoingFolder, &value), MAPI_E_BUSY);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(GetSpecialFolderId(SpecialFolder::OutgoingFolder, &value), S_OK);
  EXPECT_NE(value, nullptr);
  // 4 is one past the last folder. The pointer still holds the good id from the lookup above, so
  // the null check after this shows that a refused folder clears the output as well.
  EXPECT_EQ(GetSpecialFolderId(static_cast<SpecialFolder>(4), &value), E_INVALIDARG);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(GetSpecialFolderId(SpecialFolder::OutgoingFolder, nullptr), E_POINTER);
}

TEST_F(SpecialFolderTest, OpenSpecialFolderOpensTheFolderForModification) {
  IMAPIFolder* folder = nullptr;
  ASSERT_EQ(OpenSpecialFolder(SpecialFolder::OutgoingFolder, &folder), S_OK);
  ASSERT_NE(folder, nullptr);
  const std::vector<admin::Call> opens = admin::FindCalls({Op::kOpenEntry, Outbox(), {}, {}});
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].flags, MAPI_MODIFY);
  // The caller owns the reference it was given and has to release it.
  folder->Release();
}

TEST_F(SpecialFolderTest, OpenSpecialFolderRefusesWhatIsNoFolder) {
  // Makes the store report the outbox as a message, so the open itself succeeds and only the type
  // check can refuse it.
  admin::OpenAsType(Outbox(), MAPI_MESSAGE);
  const long before = ObjectsSinceSetUp();
  IMAPIFolder* folder = reinterpret_cast<IMAPIFolder*>(this);
  EXPECT_EQ(OpenSpecialFolder(SpecialFolder::OutgoingFolder, &folder), E_FAIL);
  EXPECT_EQ(folder, nullptr);
  EXPECT_EQ(ObjectsSinceSetUp(), before) << "the wrongly typed object is released";
}

TEST_F(SpecialFolderTest, OpenSpecialFolderPassesFailuresAndEmptySuccesses) {
  const admin::FaultId fault = admin::FailCall(Op::kOpenEntry, Inbox(), 1, MAPI_E_NOT_FOUND);
  IMAPIFolder* folder = nullptr;
  EXPECT_EQ(OpenSpecialFolder(SpecialFolder::IncomingFolder, &folder), MAPI_E_NOT_FOUND);
  EXPECT_EQ(folder, nullptr);
  // The fault is taken away first, so that the next open meets only the rule set on the following
  // line.
  admin::RemoveFault(fault);
  admin::SucceedWithoutObject(Op::kOpenEntry, Inbox(), 1);
  // Success from the store without an object is passed on as it is, so a caller must test the
  // pointer as well as the result.
  EXPECT_EQ(OpenSpecialFolder(SpecialFolder::IncomingFolder, &folder), S_OK);
  EXPECT_EQ(folder, nullptr);
  EXPECT_EQ(OpenSpecialFolder(SpecialFolder::IncomingFolder, nullptr), E_POINTER);
}

TEST_F(SpecialFolderTest, IsSpecialFolderAsksTheSession) {
  const std::vector<BYTE> outbox = admin::EntryIdOf(Outbox());
  const std::vector<BYTE> inbox = admin::EntryIdOf(Inbox());
  const auto size = [](const std::vector<BYTE>& id) { return static_cast<ULONG>(id.size()); };
  EXPECT_EQ(IsSpecialFolder(SpecialFolder::OutgoingFolder, size(outbox), outbox.data()), TRUE);
  EXPECT_EQ(IsSpecialFolder(SpecialFolder::OutgoingFolder, size(inbox), inbox.data()), FALSE);
  EXPECT_EQ(IsSpecialFolder(SpecialFolder::IncomingFolder, size(inbox), inbox.data()), TRUE);
  const std::vector<admin::Call> compares = admin::FindCalls({Op::kCompareEntryIDs, {}, {}, {}});
  // Each of the three questions led to one CompareEntryIDs call, so ids are never matched by bytes
  // alone.
  ASSERT_EQ(compares.size(), 3u);
  EXPECT_EQ(compares[0].flags, 0u);

  // The same id gave TRUE above; when the comparison fails, the answer falls back to FALSE.
  admin::FailCall(Op::kCompareEntryIDs, admin::kAnyObject, 1, MAPI_E_INVALID_ENTRYID);
  EXPECT_EQ(IsSpecialFolder(SpecialFolder::OutgoingFolder, size(outbox), outbox.data()), FALSE);
}

TEST_F(SpecialFolderTest, AnEmptyIdIsNoSpecialFolderWithoutAskingTheStore) {
  const BYTE byte = 1;
  // Each half of the id is tested alone: no length with a valid pointer, then a length with a null
  // pointer. Both are refused before the folder's own id is even fetched.
  EXPECT_EQ(IsSpecialFolder(SpecialFolder::OutgoingFolder, 0, &byte), FALSE);
  EXPECT_EQ(IsSpecialFolder(SpecialFolder::OutgoingFolder, 1, nullptr), FALSE);
  EXPECT_TRUE(admin::CallLog().empty()) << admin::DumpCallLog();
}

// A store that answers with an empty id has no such folder: nothing is cached or opened, and
// the next lookup asks again.
TEST_F(SpecialFolderTest, AnEmptyIdIsNoFolder) {
  testing::FakeStore store;
  store.getProps = [](const SPropTagArray* tags, ULONG* count, SPropValue** values) {
    // The zeroed value has a length of 0 but gets the requested tag, so it passes for a found
    // property whose id is empty.
    SPropValue value{};
    value.ulPropTag = tags->aulPropTag[0];
    *values = testing::StoreValues({value});
    *count = 1;
    return S_OK;
  };
  IMsgStore* real = g_Transport.Store;
  g_Transport.Store = &store;
  const SPropValue* id = nullptr;
  EXPECT_EQ(GetSpecialFolderId(SpecialFolder::OutgoingFolder, &id), S_OK);
  EXPECT_EQ(id, nullptr);
  IMAPIFolder* folder = nullptr;
  EXPECT_EQ(OpenSpecialFolder(SpecialFolder::Wastebasket, &folder), S_OK);
  EXPECT_EQ(folder, nullptr);
  // The fake lives on this stack, so the real store must be back before the fixture shuts down.
  g_Transport.Store = real;
  EXPECT_EQ(store.getPropsCalls, 2);
  // Slots 2 and 3 belong to OutgoingFolder and Wastebasket, the two folders asked for above.
  EXPECT_EQ(g_Transport.SpecialFolderCache[2], nullptr);
  EXPECT_EQ(g_Transport.SpecialFolderCache[3], nullptr);
  EXPECT_EQ(BuffersSinceSetUp(), 0);
}

// Every fetcher is held inside GetProps until all have fetched, so all of them find the slot
// empty and race to publish; exactly one array wins and the others are freed.
struct Race {
  static constexpr int kThreads = 16;
  testing::FakeStore store;
  volatile LONG arrived = 0;
  HANDLE allFetched = nullptr;
  // Each thread writes only the element at its own index, so these arrays need no lock.
  const SPropValue* seen[kThreads] = {};
  HRESULT results[kThreads] = {};
  std::vector<BYTE> id = {9, 8, 7, 6};
};

struct RaceSlot {
  Race* race;
  int index;
};

DWORD FetchWastebasket(void* parameter) {
  auto* slot = static_cast<RaceSlot*>(parameter);
  slot->race->results[slot->index] =
      GetSpecialFolderId(SpecialFolder::Wastebasket, &slot->race->seen[slot->index]);
  return 0;
}

TEST_F(SpecialFolderTest, ConcurrentFetchesPublishOneArrayAndFreeTheRest) {
  Race race;
  // Manual reset lets one SetEvent free every waiter; an auto-reset event would wake a single
  // thread and leave the others blocked.
  race.allFetched = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  race.store.getProps = [&race](const SPropTagArray* tags, ULONG* count, SPropValue** values) {
    SPropValue value{};
    value.ulPropTag = tags->aulPropTag[0];
    value.Value.bin.cb = static_cast<ULONG>(race.id.size());
    value.Value.bin.lpb = race.id.data();
    *values = testing::StoreValues({value});
    *count = 1;
    // The sixteenth arrival opens the gate. A lookup that held a lock across GetProps would hang
    // here, since the later threads could never arrive.
    if (InterlockedIncrement(&race.arrived) == Race::kThreads) SetEvent(race.allFetched);
    WaitForSingleObject(race.allFetched, INFINITE);
    return S_OK;
  };
  IMsgStore* real = g_Transport.Store;
  g_Transport.Store = &race.store;

  RaceSlot slots[Race::kThreads];
  HANDLE threads[Race::kThreads];
  for (int i = 0; i < Race::kThreads; ++i) {
    slots[i] = {&race, i};
    threads[i] = CreateThread(nullptr, 0, FetchWastebasket, &slots[i], 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }
  // All threads must have ended before the event is closed and the fake store is taken out,
  // because they use both.
  for (HANDLE thread : threads) {
    EXPECT_EQ(WaitForSingleObject(thread, INFINITE), WAIT_OBJECT_0);
    CloseHandle(thread);
  }
  CloseHandle(race.allFetched);
  g_Transport.Store = real;

  EXPECT_EQ(race.store.getPropsCalls, Race::kThreads);
  const SPropValue* winner = g_Transport.SpecialFolderCache[3];
  ASSERT_NE(winner, nullptr);
  for (int i = 0; i < Race::kThreads; ++i) {
    EXPECT_EQ(race.results[i], S_OK);
    // A thread that lost the race must return the published array, not its own, which has been
    // freed.
    EXPECT_EQ(race.seen[i], winner) << i;
  }
  // Of the 16 arrays allocated, 15 were freed and the published one remains until the shutdown.
  EXPECT_EQ(BuffersSinceSetUp(), 1);
  UninitializeTransport();
  EXPECT_EQ(BuffersSinceSetUp(), 0);
}

// The same race against the real store, unforced: many threads, one cached value, no leak.
TEST_F(SpecialFolderTest, ManyThreadsShareOneCachedValue) {
  // Static, so that the thread function can reach it without a capture; a capturing lambda would
  // not convert to a function pointer.
  static const SPropValue* seen[32];
  HANDLE threads[32];
  for (int i = 0; i < 32; ++i) {
    threads[i] = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
          GetSpecialFolderId(SpecialFolder::OutgoingFolder, &seen[reinterpret_cast<intptr_t>(p)]);
          return 0;
        },
        reinterpret_cast<void*>(static_cast<intptr_t>(i)), 0, nullptr);
    ASSERT_NE(threads[i], nullptr);
  }
  for (HANDLE thread : threads) {
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
  }
  for (const SPropValue* value : seen) EXPECT_EQ(value, g_Transport.SpecialFolderCache[2]);
  // One live buffer also rules out that the pointers above matched only because all were null.
  EXPECT_EQ(BuffersSinceSetUp(), 1);
}

}  // namespace
}  // namespace tarnmail
