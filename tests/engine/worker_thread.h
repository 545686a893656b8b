// A platform thread running a callable, joined (waited for through its handle) at the end of
// its scope. Shared by the engine and listener suites.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "platform/ce/kernel.h"
#include "platform/ce/testing.h"

namespace tarnmail::testing {

class WorkerThread {
 public:
  explicit WorkerThread(std::function<void()> body, std::string name = "worker")
      : start_(new Start{std::move(body), std::move(name)}) {
    handle_ = CreateThread(nullptr, 0, &WorkerThread::Run, start_, 0, &id_);
    if (handle_ == nullptr) delete start_;
  }
  ~WorkerThread() { Join(); }
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  DWORD id() const { return id_; }
  bool started() const { return handle_ != nullptr; }
  void Join() {
    if (handle_ == nullptr) return;
    WaitForSingleObject(handle_, INFINITE);
    CloseHandle(handle_);
    handle_ = nullptr;
  }

 private:
  struct Start {
    std::function<void()> body;
    std::string name;
  };
  static DWORD Run(void* parameter) {
    auto* start = static_cast<Start*>(parameter);
    ce::testing::SetCurrentThreadName(start->name.c_str());
    start->body();
    delete start;
    return 0;
  }

  Start* start_;
  HANDLE handle_ = nullptr;
  DWORD id_ = 0;
};

// An event the test owns: manual-reset, closed at the end of its scope.
class TestEvent {
 public:
  TestEvent() : handle_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  ~TestEvent() { CloseHandle(handle_); }
  TestEvent(const TestEvent&) = delete;
  TestEvent& operator=(const TestEvent&) = delete;

  void Set() { SetEvent(handle_); }
  bool Wait(DWORD ms = INFINITE) { return WaitForSingleObject(handle_, ms) == WAIT_OBJECT_0; }
  bool IsSet() { return Wait(0); }
  HANDLE handle() const { return handle_; }

 private:
  HANDLE handle_;
};

}  // namespace tarnmail::testing
