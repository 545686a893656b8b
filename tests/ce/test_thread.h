// A platform thread running a callable, joined through its handle.
#pragma once

#include <functional>
#include <string>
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
