#include "engine/notification_engine.h"
#include "engine/engine_start.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "frame/allocation.h"
#include "frame/library_entry.h"
#include "frame/transport_state.h"
#include "listeners/listener_registry.h"
#include "platform/ce/messages.h"
#include "platform/ce/testing.h"
#include "platform/mapi/admin.h"
#include "tests/engine/fake_session.h"
#include "tests/engine/worker_thread.h"

namespace tarnmail {
namespace {

using testing::FakeSession;
using testing::TestEvent;
using testing::WorkerThread;

constexpr UINT kPing = WM_USER + 1;
// {00020302-0000-0000-C000-000000000046}
constexpr IID kAdviseSinkId = {0x00020302, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// The engine's world without a store: the library attached, the registry built, the store
// flagged ready (the engine's stop test reads it), the virtual clock on.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LibraryMain(DLL_PROCESS_ATTACH);
    ConstructListenerRegistry();
    InterlockedExchange(&g_Transport.StoreReady, 1);
    threadsBefore_ = ce::testing::PlatformThreadCount();
  }
  void TearDown() override {
    InterlockedExchange(&g_Transport.StoreReady, 0);
    DestroyListenerRegistry();
    LibraryMain(DLL_PROCESS_DETACH);
  }

  // With the library's reference, as StartEngine makes it.
  NotificationEngine* NewEngine() {
    NotificationEngine* engine = NewObject<NotificationEngine>(&session_);
    if (engine == nullptr) std::abort();  // no allocation faults are armed here
    engine->AddRef();
    return engine;
  }
  std::size_t NewThreads() const { return ce::testing::PlatformThreadCount() - threadsBefore_; }
  bool EngineGone() { return WaitForSingleObject(session_.released(), 0) == WAIT_OBJECT_0; }

  ce::testing::VirtualClockScope clock_;
  FakeSession session_;
  std::size_t threadsBefore_ = 0;
};

TEST_F(EngineTest, IdentityIsIUnknownOnlyAndTheLastReleaseDestroys) {
  NotificationEngine* engine = NewObject<NotificationEngine>(&session_);
  ASSERT_NE(engine, nullptr);
  EXPECT_EQ(engine->RefCount, 0);
  EXPECT_EQ(session_.references(), 2);  // the engine's own

  void* object = nullptr;
  EXPECT_EQ(engine->QueryInterface(IID_IUnknown, &object), S_OK);
  EXPECT_EQ(object, static_cast<IUnknown*>(engine));
  EXPECT_EQ(engine->RefCount, 1);
  for (const IID& other : {kAdviseSinkId, IID_IStream}) {
    object = engine;
    EXPECT_EQ(engine->QueryInterface(other, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
  }
  EXPECT_EQ(engine->RefCount, 1);
  EXPECT_EQ(engine->AddRef(), 2u);
  EXPECT_EQ(engine->Release(), 1u);
  EXPECT_FALSE(EngineGone());
  EXPECT_EQ(engine->Release(), 0u);
  EXPECT_TRUE(EngineGone());
}

TEST_F(EngineTest, ConstructedEngineIsStoppedWithNothingScheduled) {
  NotificationEngine* engine = NewEngine();
  EXPECT_EQ(engine->Stopped, 1);
  EXPECT_TRUE(engine->IsStopping());
  EXPECT_EQ(engine->Status, E_FAIL);
  EXPECT_EQ(engine->Timer.SearchDelay, -1);
  EXPECT_EQ(engine->Timer.SearchNow, 0);
  EXPECT_EQ(engine->PendingQueue.CapacityHint(), kEngineQueueCapacity);
  EXPECT_EQ(engine->RetryQueue.CapacityHint(), kEngineQueueCapacity);
  EXPECT_EQ(engine->AdviseThreadHandle, nullptr);
  engine->Release();
  EXPECT_TRUE(EngineGone());
}

struct VersionCase {
  DWORD major;
  DWORD minor;
  bool unreadable;
  ULONG osMajor;
  ULONG syncStateId;
  DWORD retryWait;
};

class EngineVersionTest : public EngineTest, public ::testing::WithParamInterface<VersionCase> {
 protected:
  void TearDown() override {
    ce::testing::SetOsVersionUnreadable(false);
    ce::testing::SetOsVersion(5, 0);
    EngineTest::TearDown();
  }
};

TEST_P(EngineVersionTest, VersionDecidesStateIdAndRetryWait) {
  const VersionCase& c = GetParam();
  ce::testing::SetOsVersion(c.major, c.minor);
  ce::testing::SetOsVersionUnreadable(c.unreadable);
  NotificationEngine* engine = NewEngine();
  EXPECT_EQ(engine->Sync.OsMajorVersion(), c.osMajor);
  EXPECT_EQ(engine->Sync.SyncStateId(), c.syncStateId);
  EXPECT_EQ(engine->RetryWaitInterval(), c.retryWait);
  engine->Release();
}

INSTANTIATE_TEST_SUITE_P(Versions, EngineVersionTest,
                         ::testing::Values(VersionCase{4, 20, false, 4, 0x00240013, 10000},
                                           VersionCase{4, 21, false, 4, 0x002B0013, 10000},
                                           VersionCase{4, 0, false, 4, 0x002B0013, 10000},
                                           VersionCase{3, 0, false, 3, 0, 10000},
                                           VersionCase{5, 0, false, 5, 0, 2000},
                                           VersionCase{6, 1, false, 6, 0, 2000},
                                           VersionCase{4, 20, true, 5, 0, 2000}));

TEST_F(EngineTest, StartAdvisesOnItsOwnThreadAndASecondStartDoesNothing) {
  NotificationEngine* engine = NewEngine();
  ASSERT_EQ(engine->Start(), S_OK);
  EXPECT_EQ(NewThreads(), 3u);
  EXPECT_EQ(InterlockedRead(&engine->Stopped), 0);
  EXPECT_FALSE(engine->IsStopping());
  EXPECT_EQ(session_.adviseMask, 0x6u);
  EXPECT_EQ(session_.sink(), engine);
  EXPECT_EQ(session_.adviseThread(), engine->AdviseThreadId);
  EXPECT_EQ(InterlockedRead(&engine->RefCount),
            5);  // the library, three threads, the session's advise

  const HANDLE handles[] = {engine->DispatchThreadHandle, engine->SearchThreadHandle,
                            engine->AdviseThreadHandle};
  EXPECT_EQ(engine->Start(), S_OK);
  EXPECT_EQ(NewThreads(), 3u);
  EXPECT_EQ(engine->DispatchThreadHandle, handles[0]);
  EXPECT_EQ(engine->SearchThreadHandle, handles[1]);
  EXPECT_EQ(engine->AdviseThreadHandle, handles[2]);

  const DWORD start = GetTickCount();
  StopAndReleaseEngine(engine);
  EXPECT_EQ(GetTickCount(), start);  // nothing had to time out
  EXPECT_TRUE(EngineGone());
  EXPECT_EQ(session_.unadvised(), std::vector<ULONG>({7}));
}

TEST_F(EngineTest, AdviseFailureIsTheStartResultAndTheLoopRunsUntilStop) {
  session_.onAdvise = [] { return MAPI_E_NO_SUPPORT; };
  NotificationEngine* engine = NewEngine();
  EXPECT_EQ(engine->Start(), MAPI_E_NO_SUPPORT);
  EXPECT_EQ(InterlockedRead(&engine->Status), MAPI_E_NO_SUPPORT);
  EXPECT_EQ(InterlockedRead(&engine->Stopped), 0);
  EXPECT_EQ(NewThreads(), 3u);
  StopAndReleaseEngine(engine);
  EXPECT_TRUE(EngineGone());
  EXPECT_EQ(session_.unadvised(), std::vector<ULONG>({0}));  // also without a connection
}

// A worker that cannot be made gives back the reference taken for it, and the threads made
// before it give back theirs as they leave: the library's reference is then the last.
TEST_F(EngineTest, AThreadThatCannotBeMadeLeavesNoReferenceBehind) {
  for (std::size_t failing = 1; failing <= 3; ++failing) {
    SCOPED_TRACE(failing);
    NotificationEngine* engine = NewEngine();
    ce::testing::FailKernelObjectAt(failing);  // only the threads are made from here on
    EXPECT_TRUE(FAILED(engine->Start()));
    EXPECT_EQ(ce::testing::KernelObjectCount(), failing);
    ce::testing::ClearKernelObjectFaults();
    EXPECT_EQ(InterlockedRead(&engine->Stopped), 1);
    StopAndReleaseEngine(engine);
    EXPECT_EQ(session_.references(), 1);  // the engine is gone with its own reference
  }
}

TEST_F(EngineTest, NoStartupSignalWithinTheBoundFailsTheStart) {
  TestEvent adviseMayReturn;
  session_.onAdvise = [&] {
    adviseMayReturn.Wait();
    return S_OK;
  };
  NotificationEngine* engine = NewEngine();
  const DWORD start = GetTickCount();
  EXPECT_EQ(engine->Start(), E_FAIL);
  EXPECT_EQ(GetTickCount() - start, kEngineWaitMs);
  EXPECT_EQ(InterlockedRead(&engine->Stopped), 1);
  adviseMayReturn.Set();
  StopAndReleaseEngine(engine);
  ASSERT_TRUE(WaitForSingleObject(session_.released(), INFINITE) == WAIT_OBJECT_0);
}

// Each notification is dispatched with StoreWriteMutex held, on the advise thread, and without
// RegistryMutex: the listeners are asked after the dispatch.
TEST_F(EngineTest, DispatchRunsUnderStoreWriteMutexAlone) {
  TestEvent handled;
  DWORD dispatchThread = 0;
  DWORD registryProbe = WAIT_OBJECT_0;
  DWORD storeWriteProbe = WAIT_OBJECT_0;
  session_.onMessage = [&](UINT message) {
    if (message != kPing) return;
    dispatchThread = GetCurrentThreadId();
    WorkerThread probe([&] {
      registryProbe = WaitForSingleObject(RegistryMutex(), 0);
      if (registryProbe == WAIT_OBJECT_0) ReleaseMutex(RegistryMutex());
      storeWriteProbe = WaitForSingleObject(g_Transport.StoreWriteMutex, 0);
      if (storeWriteProbe == WAIT_OBJECT_0) ReleaseMutex(g_Transport.StoreWriteMutex);
    });
    probe.Join();
    handled.Set();
  };
  NotificationEngine* engine = NewEngine();
  ASSERT_EQ(engine->Start(), S_OK);
  ASSERT_TRUE(PostMessageW(session_.window(), kPing, 0, 0));
  ASSERT_TRUE(handled.Wait());
  EXPECT_EQ(dispatchThread, engine->AdviseThreadId);
  EXPECT_EQ(registryProbe, WAIT_OBJECT_0);
  EXPECT_EQ(storeWriteProbe, WAIT_TIMEOUT);
  StopAndReleaseEngine(engine);
  EXPECT_TRUE(EngineGone());
}

// A thread still inside a callback when the bounded waits run out keeps the engine's memory
// with its own reference; its last Release then destroys the engine on that very thread,
// without waiting for itself. A second Stop posts nothing and waits for nothing.
TEST_F(EngineTest, AThreadOutlivingTheWaitsKeepsTheEngineAndEndsIt) {
  TestEvent entered;
  TestEvent mayReturn;
  session_.onMessage = [&](UINT message) {
    if (message != kPing) return;
    entered.Set();
    mayReturn.Wait();
  };
  NotificationEngine* engine = NewEngine();
  ASSERT_EQ(engine->Start(), S_OK);
  engine->AddRef();  // the test's, so it may call Stop once more
  ASSERT_TRUE(PostMessageW(session_.window(), kPing, 0, 0));
  ASSERT_TRUE(entered.Wait());

  DWORD start = GetTickCount();
  StopAndReleaseEngine(engine);
  // 30000 ms for the unadvise signal, 30000 ms for the advise thread; the others end at once.
  EXPECT_EQ(GetTickCount() - start, 2 * kEngineWaitMs);
  EXPECT_FALSE(EngineGone());
  EXPECT_EQ(NewThreads(), 1u);

  start = GetTickCount();
  engine->Stop();
  EXPECT_EQ(GetTickCount(), start);
  engine->Release();
  EXPECT_FALSE(EngineGone());

  mayReturn.Set();
  ASSERT_EQ(WaitForSingleObject(session_.released(), INFINITE), WAIT_OBJECT_0);
  EXPECT_EQ(GetTickCount(), start);
  EXPECT_EQ(session_.unadvised(), std::vector<ULONG>({7}));
}

// A callback on the advise thread that stops the engine (as an uninitialising listener does)
// does not wait for its own thread's unadvise.
TEST_F(EngineTest, StopOnTheAdviseThreadDoesNotWaitForItself) {
  NotificationEngine* engine = NewEngine();
  TestEvent handled;
  DWORD elapsed = 1;
  session_.onMessage = [&](UINT message) {
    if (message != kPing) return;
    const DWORD start = GetTickCount();
    engine->Stop();
    elapsed = GetTickCount() - start;
    handled.Set();
  };
  ASSERT_EQ(engine->Start(), S_OK);
  ASSERT_TRUE(PostMessageW(session_.window(), kPing, 0, 0));
  ASSERT_TRUE(handled.Wait());
  EXPECT_EQ(elapsed, 0u);
  const DWORD start = GetTickCount();
  StopAndReleaseEngine(engine);
  EXPECT_EQ(GetTickCount(), start);
  EXPECT_TRUE(EngineGone());
}

// Records the queues still hold when the engine goes are freed with it.
TEST_F(EngineTest, RecordsStillQueuedAreFreedWithTheEngine) {
  const long buffersBefore = mapi::admin::LiveBuffers();
  NotificationEngine* engine = NewEngine();
  const BYTE id[] = {1, 2};
  for (RecordQueue* queue : {&engine->PendingQueue, &engine->RetryQueue, &engine->PendingQueue}) {
    IncomingMessage* record =
        CreateIncomingMessage(2, id, 2, id, nullptr, u"SM:;CN=k;", u"IPM.Note", u"k");
    ASSERT_TRUE(queue->Push(record));
  }
  IncomingMessage* first = nullptr;
  ASSERT_TRUE(engine->PendingQueue.Pop(&first));  // taken out: the popper's to free
  FreeIncomingMessage(first);
  engine->Stop();
  EXPECT_GT(mapi::admin::LiveBuffers(), buffersBefore);
  engine->Release();
  EXPECT_EQ(mapi::admin::LiveBuffers(), buffersBefore);
}

TEST_F(EngineTest, StoppedEngineIsNotStartedAgain) {
  NotificationEngine* engine = NewEngine();
  ASSERT_EQ(engine->Start(), S_OK);
  engine->Stop();
  engine->WaitForThreads();
  EXPECT_TRUE(engine->IsStopping());
  EXPECT_EQ(engine->Start(), E_FAIL);
  StopAndReleaseEngine(engine);
  EXPECT_TRUE(EngineGone());
}

TEST_F(EngineTest, StopTestFollowsTheStoreAndTheProcess) {
  NotificationEngine* engine = NewEngine();
  ASSERT_EQ(engine->Start(), S_OK);
  EXPECT_FALSE(engine->IsStopping());
  InterlockedExchange(&g_Transport.ProcessDetaching, 1);
  EXPECT_TRUE(engine->IsStopping());
  InterlockedExchange(&g_Transport.ProcessDetaching, 0);
  InterlockedExchange(&g_Transport.StoreReady, 0);
  EXPECT_TRUE(engine->IsStopping());
  InterlockedExchange(&g_Transport.StoreReady, 1);
  engine->RetryQueue.Close();
  EXPECT_TRUE(engine->IsStopping());
  StopAndReleaseEngine(engine);
  EXPECT_TRUE(EngineGone());
}

// The timer's bookkeeping, without its thread.
TEST_F(EngineTest, ScheduleSearchKeepsTheShorterDelayAndWakesOnlyForIt) {
  NotificationEngine* engine = NewEngine();
  auto woken = [&] {
    const bool set = WaitForSingleObject(engine->Timer.SearchEvent, 0) == WAIT_OBJECT_0;
    ResetEvent(engine->Timer.SearchEvent);
    return set;
  };
  engine->ScheduleSearch(30000);
  EXPECT_EQ(engine->Timer.SearchDelay, 30000);
  EXPECT_TRUE(woken());
  engine->ScheduleSearch(60000);
  engine->ScheduleSearch(30000);
  EXPECT_EQ(engine->Timer.SearchDelay, 30000);
  EXPECT_FALSE(woken());
  engine->ScheduleSearch(10000);
  EXPECT_EQ(engine->Timer.SearchDelay, 10000);
  EXPECT_TRUE(woken());
  EXPECT_EQ(engine->Timer.SearchNow, 0);
  for (LONG now : {0, -5}) {
    engine->Timer.SearchNow = 0;
    engine->ScheduleSearch(now);
    EXPECT_EQ(engine->Timer.SearchNow, 1);
    EXPECT_EQ(engine->Timer.SearchDelay, 10000);
    EXPECT_TRUE(woken());
  }
  engine->Release();
}

}  // namespace
}  // namespace tarnmail
