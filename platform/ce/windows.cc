// Window classes and windows: each window belongs to the thread that created it and goes
// when that thread ends. Names of classes compare without regard to case.
#include <algorithm>
#include <string>
#include <vector>

#include "platform/ce/kernel.h"
#include "platform/ce/runtime.h"
#include "platform/ce/scheduler.h"
#include "platform/ce/window_table.h"

// CreateWindowW fills this by position, so the order of the fields matters.
struct WindowObject {
  std::u16string className;  // as registered
  std::u16string title;
  DWORD owner = 0;
  WNDPROC procedure = nullptr;
  void* userData = nullptr;
};

using namespace ce::internal;

namespace {

inline constexpr DWORD kErrorClassAlreadyExists = 1410;
inline constexpr DWORD kErrorClassDoesNotExist = 1411;
inline constexpr DWORD kErrorClassHasWindows = 1412;
inline constexpr DWORD kErrorCannotFindWindowClass = 1407;

struct WindowClass {
  std::u16string name;
  WNDPROC procedure;
};

// The list of windows also decides which handles are live: a window missing from it is treated as
// destroyed.
struct WindowTable {
  std::vector<WindowClass> classes;
  std::vector<WindowObject*> windows;  // in creation order
};

// Made on first use and never freed, so the table can still be used while static objects are being
// destroyed at exit.
WindowTable& Table() {
  static auto* table = new WindowTable;
  return *table;
}

WindowClass* FindClass(const WCHAR* name) {
  for (WindowClass& c : Table().classes) {
    if (WideCompareNoCase(c.name.c_str(), name) == 0) return &c;
  }
  return nullptr;
}

// Compares the pointer with the live ones and never dereferences it, so null or the handle of a
// destroyed window simply gives null.
WindowObject* Live(HWND window) {
  auto& windows = Table().windows;
  return std::find(windows.begin(), windows.end(), window) != windows.end() ? window : nullptr;
}

// Messages still queued for a destroyed window are dropped with it.
void Destroy(WindowObject* window) {
  auto& windows = Table().windows;
  windows.erase(std::remove(windows.begin(), windows.end(), window), windows.end());
  Kernel& k = TheKernel();
  // The entry is keyed by the address, so it must go before the memory does; otherwise a later
  // object at that address would find it.
  k.objectNames.erase(window);
  // The owner's thread record may already be gone, or may have no queue; then there are no
  // messages to drop.
  auto it = k.threads.find(window->owner);
  if (it != k.threads.end() && it->second->queue) {
    auto& messages = it->second->queue->messages;
    messages.erase(std::remove_if(messages.begin(), messages.end(),
                                  [window](const MSG& m) { return m.hwnd == window; }),
                   messages.end());
  }
  delete window;
}

}  // namespace

namespace ce::internal {

void DestroyThreadWindows(DWORD owner) {
  // Destroy erases from the table's list, which would invalidate the iterators of a loop over it,
  // so the windows are gathered first.
  std::vector<WindowObject*> owned;
  for (WindowObject* w : Table().windows) {
    if (w->owner == owner) owned.push_back(w);
  }
  for (WindowObject* w : owned) Destroy(w);
}

DWORD WindowOwner(HWND window) {
  WindowObject* w = Live(window);
  return w ? w->owner : 0;
}

WNDPROC WindowProcedure(HWND window) {
  WindowObject* w = Live(window);
  return w ? w->procedure : nullptr;
}

}  // namespace ce::internal

BOOL RegisterClassW(const WCHAR* className, WNDPROC procedure) {
  if (!className || !*className || !procedure) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Lock lock(TheKernel().lock);
  // The lookup ignores case, so after "Main" is registered, "MAIN" is refused as a duplicate.
  if (FindClass(className)) {
    SetLastError(kErrorClassAlreadyExists);
    return FALSE;
  }
  Table().classes.push_back({className, procedure});
  return TRUE;
}

BOOL UnregisterClassW(const WCHAR* className) {
  if (!className) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Lock lock(TheKernel().lock);
  WindowClass* c = FindClass(className);
  if (!c) {
    SetLastError(kErrorClassDoesNotExist);
    return FALSE;
  }
  // Windows hold a copy of the class name rather than a pointer to the class, so use is found by
  // comparing names. One window of any thread is enough to keep the class.
  for (WindowObject* w : Table().windows) {
    if (WideCompareNoCase(w->className.c_str(), className) == 0) {
      SetLastError(kErrorClassHasWindows);
      return FALSE;
    }
  }
  auto& classes = Table().classes;
  // FindClass returned a pointer into the vector; its distance from data() is the index to erase.
  // This holds because nothing has changed the vector since the lookup under the same lock.
  classes.erase(classes.begin() + (c - classes.data()));
  return TRUE;
}

HWND CreateWindowW(const WCHAR* className, const WCHAR* title, void* userData) {
  if (!className) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Lock lock(TheKernel().lock);
  WindowClass* c = FindClass(className);
  if (!c) {
    SetLastError(kErrorCannotFindWindowClass);
    return nullptr;
  }
  ThreadRecord* self = CurrentLocked(lock);
  // A thread gets its queue with its first window at the latest; an existing queue is kept, with
  // the messages in it.
  if (!self->queue) self->queue = std::make_unique<MessageQueue>();
  // The name is taken from the class, so it has the registered spelling whatever case the caller
  // used. The procedure is copied too, so WindowProcedure needs no class lookup.
  auto* window = new WindowObject{c->name, title ? title : u"", self->id, c->procedure, userData};
  Table().windows.push_back(window);
  return window;
}

BOOL DestroyWindow(HWND window) {
  Lock lock(TheKernel().lock);
  WindowObject* w = Live(window);
  if (!w) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  Destroy(w);
  return TRUE;
}

// Null means either that the window is not live or that it was created with null user data; no
// last error tells the two apart.
void* GetWindowUserData(HWND window) {
  Lock lock(TheKernel().lock);
  WindowObject* w = Live(window);
  return w ? w->userData : nullptr;
}

// A null argument matches everything, so two nulls give the oldest live window. With several
// matches the one created first wins.
HWND FindWindowW(const WCHAR* className, const WCHAR* title) {
  Lock lock(TheKernel().lock);
  for (WindowObject* w : Table().windows) {
    if (className && WideCompareNoCase(w->className.c_str(), className) != 0) continue;
    if (title && WideCompare(w->title.c_str(), title) != 0) continue;
    return w;
  }
  return nullptr;
}
