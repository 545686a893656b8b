// A platform thread running a callable, joined through its handle.
#pragma once

#include <functional>
#include <string>
#include <thread>
#include <utility>

#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"

class TestThread {
 public:
  explicit TestThread(std::function<DWORD()> body, std::string name = "worker", DWORD flags = 0)
      : start_(new Start{std::move(body), std::move(name)}) {
    handle_ = CreateThread(nullptr, 0, &TestThread::Run, start_, flags, &id_);
    if (!handle_) delete start_;
  }
  ~TestThread() {
    if (!handle_) return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
  }
  TestThread(const TestThread&) = delete;
  TestThread& operator=(const TestThread&) = delete;

  HANDLE handle() const { return handle_; }
  DWORD id() const { return id_; }
  // Waits for the end and answers the thread's exit code.
  DWORD Join() {
    WaitForSingleObject(handle_, INFINITE);
    DWORD code = 0;
    GetExitCodeThread(handle_, &code);
    return code;
  }

 private:
  struct Start {
    std::function<DWORD()> body;
    std::string name;
  };
  static DWORD Run(void* parameter) {
    auto* start = static_cast<Start*>(parameter);
    ce::testing::SetCurrentThreadName(start->name.c_str());
    DWORD code = start->body();
    delete start;
    return code;
  }

  Start* start_;
  HANDLE handle_ = nullptr;
  DWORD id_ = 0;
};

// Returns once the platform's thread list shows `thread` blocked in a wait. It polls, because
// no platform wait can tell that another thread has begun one.
inline void AwaitBlocked(DWORD thread) {
  for (;;) {
    for (const ce::testing::ThreadInfo& t : ce::testing::Threads()) {
      if (t.id == thread && t.blocked) return;
    }
    std::this_thread::yield();
  }
}
