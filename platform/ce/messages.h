// Thread message queues and windows. A thread's queue is created on first use; a window
// belongs to the thread that created it, and a message posted to a window is queued on that
// thread and handed to the window's procedure from that thread's DispatchMessageW.
#pragma once

#include "platform/ce/types.h"

inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_USER = 0x0400;

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
};

using WNDPROC = LRESULT (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Blocks until a message is queued (a platform wait). Returns 0 for WM_QUIT, -1 on a bad
// argument, otherwise non-zero. The filter arguments must be 0.
BOOL GetMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax);
// Non-blocking: TRUE when a message was taken (PM_REMOVE) or is there (PM_NOREMOVE).
inline constexpr UINT PM_NOREMOVE = 0;
inline constexpr UINT PM_REMOVE = 1;
BOOL PeekMessageW(MSG* msg, HWND window, UINT filterMin, UINT filterMax, UINT removeFlags);
BOOL TranslateMessage(const MSG* msg);
// Calls the target window's procedure; a message without a window is not dispatched (0).
LRESULT DispatchMessageW(const MSG* msg);
BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam);
BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
void PostQuitMessage(int exitCode);

// Window classes and windows, kept to what the device's services need.
BOOL RegisterClassW(const WCHAR* className, WNDPROC procedure);
BOOL UnregisterClassW(const WCHAR* className);
// The calling thread owns the window. userData is returned by GetWindowUserData.
HWND CreateWindowW(const WCHAR* className, const WCHAR* title, void* userData);
BOOL DestroyWindow(HWND window);
void* GetWindowUserData(HWND window);
// A title of null matches any title.
HWND FindWindowW(const WCHAR* className, const WCHAR* title);
