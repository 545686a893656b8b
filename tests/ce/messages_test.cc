/*
 * Checks thread message queues and the windows that receive through them: posting, blocking,
 * peeking, quitting and dispatch to a window procedure. Where a second thread runs a loop, the
 * test posts to it by thread id or window and reads its verdict from Join, which returns the
 * thread function's result. Tests that wait run on a virtual clock, so elapsed time can be
 * compared exactly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "platform/ce/kernel.h"
#include "platform/ce/messages.h"
#include "platform/ce/testing.h"
#include "tests/ce/test_thread.h"

namespace {

// Runs GetMessageW until it answers 0 and counts what it dispatched.
DWORD MessageLoop() {
  DWORD handled = 0;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
    ++handled;
  }
  // WM_QUIT ends the loop without being counted, so three posts and a quit give 3. A loop that
  // ended on an error answers 0xFFFF, which no test here expects as a count.
  return msg.message == WM_QUIT ? handled : 0xFFFFu;
}

TEST(Messages, QuitEndsTheLoop) {
  ce::testing::VirtualClockScope clock;
  TestThread loop(MessageLoop, "loop");
  // A platform thread can be posted to before it first asks for a message.
  for (UINT i = 0; i < 3; ++i) EXPECT_TRUE(PostThreadMessageW(loop.id(), WM_USER + i, i, 0));
  EXPECT_TRUE(PostThreadMessageW(loop.id(), WM_QUIT, 0, 0));
  EXPECT_EQ(loop.Join(), 3u);
  // Its queue went with it.
  EXPECT_FALSE(PostThreadMessageW(loop.id(), WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
}

TEST(Messages, GetMessageWaitsForAPost) {
  ce::testing::VirtualClockScope clock;
  DWORD start = ce::testing::Now();
  DWORD gotAt = 0;
  TestThread loop([&] {
    MSG msg;
    BOOL result = GetMessageW(&msg, nullptr, 0, 0);
    gotAt = ce::testing::Now();
    return result == 1 && msg.message == WM_USER + 5 && msg.wParam == 11 ? DWORD{1} : DWORD{0};
  });
  // The virtual clock moves on 75 while the loop blocks on its empty queue, so the post wakes it
  // at exactly start + 75.
  Sleep(75);
  EXPECT_TRUE(PostThreadMessageW(loop.id(), WM_USER + 5, 11, 0));
  EXPECT_EQ(loop.Join(), 1u);
  EXPECT_EQ(gotAt - start, 75u);
}

TEST(Messages, PostingNeedsAThreadWithAQueue) {
  EXPECT_FALSE(PostThreadMessageW(0x7FFFFFF0, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  MSG msg;
  EXPECT_EQ(GetMessageW(&msg, nullptr, 1, 2), -1);  // filters are not supported
  EXPECT_EQ(GetMessageW(nullptr, nullptr, 0, 0), -1);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));  // makes the queue
  EXPECT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_USER, 1, 2));
  // PM_NOREMOVE leaves the message queued, so the next call still finds it and the one after that
  // finds nothing.
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.message, WM_USER);
  EXPECT_EQ(msg.lParam, 2);
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
}

// Filled in on the window's thread and read by the test's thread, hence the atomics.
struct Delivery {
  std::atomic<DWORD> thread{0};
  std::atomic<WPARAM> wParam{0};
  std::atomic<LPARAM> lParam{0};
};

LRESULT RecordingProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_USER + 1) {
    auto* d = static_cast<Delivery*>(GetWindowUserData(window));
    d->thread = GetCurrentThreadId();
    d->wParam = wParam;
    d->lParam = lParam;
    // Ends the owner's loop from inside the dispatch. The message being handled still counts, so
    // MessageLoop returns 1.
    PostQuitMessage(0);
  }
  return 0;
}

TEST(Windows, PostedMessageReachesItsProcedureOnTheOwnerThread) {
  ce::testing::VirtualClockScope clock;
  ASSERT_TRUE(RegisterClassW(u"TarnTestWindow", RecordingProcedure));
  Delivery delivery;
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // The window is created on this thread because its messages go to its creator's queue. The test
  // waits for the event before looking the window up, as it may not exist until then.
  TestThread owner(
      [&] {
        if (!CreateWindowW(u"TarnTestWindow", u"a title", &delivery)) return DWORD{0xFFFF};
        SetEvent(ready);
        return MessageLoop();
      },
      "owner");
  ASSERT_EQ(WaitForSingleObject(ready, 1000), WAIT_OBJECT_0);
  HWND window = FindWindowW(u"tarntestwindow", nullptr);  // class names ignore case
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(FindWindowW(u"TarnTestWindow", u"a title"), window);
  EXPECT_EQ(FindWindowW(u"TarnTestWindow", u"another title"), nullptr);
  EXPECT_TRUE(PostMessageW(window, WM_USER + 1, 21, 42));
  EXPECT_EQ(owner.Join(), 1u);
  EXPECT_EQ(delivery.thread.load(), owner.id());
  EXPECT_EQ(delivery.wParam.load(), 21u);
  EXPECT_EQ(delivery.lParam.load(), 42);
  // The window ended with its thread.
  EXPECT_EQ(FindWindowW(u"TarnTestWindow", nullptr), nullptr);
  EXPECT_FALSE(PostMessageW(window, WM_USER + 1, 0, 0));
  // Works only because the window is gone: a class that still has one cannot be unregistered.
  EXPECT_TRUE(UnregisterClassW(u"TarnTestWindow"));
  CloseHandle(ready);
}

TEST(Windows, ClassesAndWindowsRejectBadUse) {
  EXPECT_EQ(CreateWindowW(u"NoSuchClass", nullptr, nullptr), nullptr);
  ASSERT_TRUE(RegisterClassW(u"TarnOnce", RecordingProcedure));
  EXPECT_FALSE(RegisterClassW(u"TARNONCE", RecordingProcedure));
  HWND window = CreateWindowW(u"TarnOnce", nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(UnregisterClassW(u"TarnOnce"));  // it still has a window
  // Built by hand and dispatched without a queue. WM_USER + 2 passes by the branch of the
  // procedure that uses the window's user data, which is null here.
  MSG msg{window, WM_USER + 2, 0, 0, 0};
  EXPECT_EQ(DispatchMessageW(&msg), 0);
  EXPECT_TRUE(DestroyWindow(window));
  EXPECT_FALSE(DestroyWindow(window));
  EXPECT_EQ(GetWindowUserData(window), nullptr);
  EXPECT_TRUE(UnregisterClassW(u"TarnOnce"));
  EXPECT_FALSE(UnregisterClassW(u"TarnOnce"));
}

}  // namespace
