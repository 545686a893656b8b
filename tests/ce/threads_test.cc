/*
 * Checks thread suspension, exit codes, the moment a handle becomes signalled, the retirement of
 * threads and the per-thread last error. Most tests that wait or sleep open a virtual clock, so
 * long timeouts cost no real time. Locals that a thread captures by reference are declared before
 * its TestThread, whose destructor waits for the thread, so they outlive it.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>

#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"
#include "tests/ce/test_thread.h"

namespace {

TEST(Threads, SuspendedThreadRunsOnlyWhenResumed) {
  ce::testing::VirtualClockScope clock;
  std::atomic<bool> ran{false};
  std::atomic<DWORD> idInside{0};
  TestThread t(
      [&] {
        ran = true;
        idInside = GetCurrentThreadId();
        return DWORD{7};
      },
      "sleeper", CREATE_SUSPENDED);
  ASSERT_NE(t.handle(), nullptr);
  EXPECT_NE(t.id(), 0u);
  EXPECT_EQ(WaitForSingleObject(t.handle(), 1000), WAIT_TIMEOUT);
  EXPECT_FALSE(ran);
  // The answer is the suspend count before the call: 1 means this call let the thread go.
  EXPECT_EQ(ResumeThread(t.handle()), 1u);
  EXPECT_EQ(t.Join(), 7u);
  EXPECT_TRUE(ran);
  EXPECT_EQ(idInside.load(), t.id());
  EXPECT_EQ(ResumeThread(t.handle()), 0u);  // an ended thread is not suspended
}

TEST(Threads, HandleIsSignalledWhenTheThreadEnds) {
  ce::testing::VirtualClockScope clock;
  HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // The exit code carries the outcome of the inner wait: 3 if the event ended it, 4 otherwise.
  TestThread t([&] { return WaitForSingleObject(go, INFINITE) == WAIT_OBJECT_0 ? 3u : 4u; });
  EXPECT_EQ(WaitForSingleObject(t.handle(), 0), WAIT_TIMEOUT);
  DWORD code = 0;
  EXPECT_TRUE(GetExitCodeThread(t.handle(), &code));
  // Until the thread ends, the query succeeds but gives this placeholder, so a real exit code can
  // be read only after a wait.
  EXPECT_EQ(code, STILL_ACTIVE);
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(t.handle(), INFINITE), WAIT_OBJECT_0);
  EXPECT_TRUE(GetExitCodeThread(t.handle(), &code));
  EXPECT_EQ(code, 3u);
  EXPECT_EQ(WaitForSingleObject(t.handle(), 0), WAIT_OBJECT_0);  // and stays signalled
  CloseHandle(go);
}

// What a thread tears down after its start routine returns: its thread_local objects, then
// the values of its pthread keys (the way OpenSSL frees a thread's error queue). Each takes
// virtual time here, so a handle signalled before they ran is seen early.
std::atomic<int> exitWorkDone{0};

// Sets bit 1 and the key destructor sets bit 2, so a total of 3 proves that both ran.
struct SlowThreadLocal {
  ~SlowThreadLocal() {
    Sleep(100);
    exitWorkDone |= 1;
  }
};

void SlowKeyDestructor(void*) {
  Sleep(100);
  exitWorkDone |= 2;
}

TEST(Threads, HandleIsSignalledOnlyOnceTheThreadExitWorkIsDone) {
  ce::testing::VirtualClockScope clock;
  pthread_key_t key;
  ASSERT_EQ(pthread_key_create(&key, &SlowKeyDestructor), 0);
  // The counter is global and would keep its bits if the test were repeated in one process.
  exitWorkDone = 0;
  const DWORD start = GetTickCount();
  TestThread t([key] {
    // Constructed when the thread passes this line, so only this thread has an object to destroy.
    thread_local SlowThreadLocal slow;
    // A key's destructor runs only for a non-null value. The address serves as one and is not
    // dereferenced, which matters because the object is already gone by then.
    pthread_setspecific(key, &slow);
    return DWORD{0};
  });
  EXPECT_EQ(t.Join(), 0u);
  EXPECT_EQ(exitWorkDone.load(), 3);
  // Two sleeps of 100 ms, one after the other, on the virtual clock: a handle signalled between
  // them would show 100.
  EXPECT_EQ(GetTickCount() - start, 200u);
  pthread_key_delete(key);
}

TEST(Threads, ClosingTheHandleOfARunningThreadLeavesItRunning) {
  ce::testing::VirtualClockScope clock;
  HANDLE go = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // The thread reads this array on the test's stack even after its handle is closed, so the test
  // may not return before the thread is done with it.
  HANDLE events[] = {go, done};
  // Counted before the thread is created, so that the loop below can tell when it has gone.
  std::size_t before = ce::testing::PlatformThreadCount();
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](void* p) -> DWORD {
        auto* e = static_cast<HANDLE*>(p);
        WaitForSingleObject(e[0], INFINITE);
        SetEvent(e[1]);
        return 0;
      },
      events, 0, nullptr);
  ASSERT_NE(thread, nullptr);
  EXPECT_TRUE(CloseHandle(thread));
  SetEvent(go);
  EXPECT_EQ(WaitForSingleObject(done, 1000), WAIT_OBJECT_0);
  // The thread is gone once nothing of it is left running.
  while (ce::testing::PlatformThreadCount() > before) Sleep(1);
  CloseHandle(go);
  CloseHandle(done);
}

TEST(Threads, WaitForPlatformThreadsEndsWhenTheyAreRetired) {
  const std::size_t before = ce::testing::PlatformThreadCount();
  // A manual-reset event: it stays set once signalled.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    TestThread t([go]() -> DWORD { return WaitForSingleObject(go, INFINITE); });
    // Still running: the wait gives up once its time has passed, and not before.
    const DWORD start = GetTickCount();
    EXPECT_FALSE(ce::testing::WaitForPlatformThreads(before, 50));
    EXPECT_GE(GetTickCount() - start, 50u);
    {
      ce::testing::VirtualClockScope clock;
      EXPECT_FALSE(ce::testing::WaitForPlatformThreads(before, 60000));  // answers at once
    }
    SetEvent(go);
    EXPECT_TRUE(ce::testing::WaitForPlatformThreads(before, 10000));
    // The count falls although t still holds an open handle: it follows running threads, not
    // handles.
    EXPECT_EQ(ce::testing::PlatformThreadCount(), before);
  }
  EXPECT_TRUE(ce::testing::WaitForPlatformThreads(before, 0));
  CloseHandle(go);
}

TEST(Threads, LastErrorIsPerThread) {
  SetLastError(5);
  DWORD seen = TestThread([] {
                 DWORD before = GetLastError();
                 SetLastError(ERROR_MORE_DATA);
                 return before;
               }).Join();
  // A new thread starts with 0 and does not inherit the creator's 5; the creator's value in turn
  // survives what the thread sets.
  EXPECT_EQ(seen, 0u);
  EXPECT_EQ(GetLastError(), 5u);
  // The error code goes into the low 16 bits below 0x8007, while success stays S_OK instead of
  // becoming a failure code with a zero in it.
  EXPECT_EQ(HRESULT_FROM_WIN32(5), MakeHResult(0x80070005u));
  EXPECT_EQ(HRESULT_FROM_WIN32(ERROR_SUCCESS), S_OK);
}

TEST(Threads, CreateWithoutStartFails) {
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
