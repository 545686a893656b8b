// The main of every test binary. Around each test it keeps the platform honest: a deadlock
// fails the running test, and a test must not leave the virtual clock on, allocation faults
// armed or platform threads running behind it.
#include <gtest/gtest.h>

#include <string>

#include "platform/ce/testing.h"

namespace {

constexpr DWORD kThreadExitWaitMs = 2000;

void FailRunningTest(const std::string& report) {
  ADD_FAILURE() << "platform deadlock:\n" << report;
}

std::string RunningThreads() {
  std::string text;
  for (const ce::testing::ThreadInfo& t : ce::testing::Threads()) {
    if (!t.platformThread) continue;
    text += "  \"" + t.name + "\" " + (t.blocked ? "waits on " + t.waitsOn : "runs") + "\n";
  }
  return text;
}

class PlatformGuard : public testing::EmptyTestEventListener {
  void OnTestStart(const testing::TestInfo&) override {
    threadsAtStart_ = ce::testing::PlatformThreadCount();
  }

  // Listeners hear OnTestEnd in reverse order, so failures added here still show in the
  // test's result.
  void OnTestEnd(const testing::TestInfo&) override {
    ce::testing::UseVirtualClock(false);
    ce::testing::ClearAllocationFaults();
    ce::testing::ClearKernelObjectFaults();
    ce::testing::SetWaitJitter(0, 0);
    ce::testing::SetTickCountOffset(0);
    // A thread whose handle was signalled may still be on its way out.
    if (!ce::testing::WaitForPlatformThreads(threadsAtStart_, kThreadExitWaitMs)) {
      ADD_FAILURE() << "platform threads still running after the test:\n" << RunningThreads();
    }
  }

  std::size_t threadsAtStart_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  ce::testing::SetCurrentThreadName("test main");
  ce::testing::SetDeadlockHandler(FailRunningTest);
  testing::UnitTest::GetInstance()->listeners().Append(new PlatformGuard);
  return RUN_ALL_TESTS();
}
