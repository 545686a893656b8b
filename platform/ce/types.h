// Basic types, result codes and helpers of the device platform. Widths are exact.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using UINT = std::uint32_t;
using BOOL = std::int32_t;
using HRESULT = std::int32_t;
using SCODE = std::int32_t;
using WCHAR = char16_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

using HANDLE = void*;
// Left incomplete here so that each handle kind is its own pointer type: the compiler rejects an
// HKEY passed as an HWND, while HANDLE, a void pointer, accepts any of them.
struct WindowObject;
using HWND = WindowObject*;
struct RegistryKeyObject;
using HKEY = RegistryKeyObject*;
struct ModuleObject;
using HMODULE = ModuleObject*;
using FARPROC = void (*)();

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
inline constexpr DWORD INFINITE = 0xFFFFFFFFu;

// Failure codes have the top bit set and don't fit a positive 32-bit integer; the cast keeps the
// bits, so 0x80004005 becomes a negative number, which is what FAILED tests for.
constexpr HRESULT MakeHResult(std::uint32_t v) {
  return static_cast<HRESULT>(v);
}
inline constexpr HRESULT S_OK = 0;
// Positive, so SUCCEEDED accepts it; a caller that must tell it from S_OK has to compare the
// value.
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
inline constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
inline constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
inline constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
inline constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);

constexpr bool SUCCEEDED(HRESULT hr) {
  return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
  return hr < 0;
}

// Win32-facility HRESULT from a last-error code (0 stays S_OK).
constexpr HRESULT HRESULT_FROM_WIN32(DWORD error) {
  // Only the low 16 bits of the error survive: 87 is 0x57 and gives 0x80070057, the same value as
  // E_INVALIDARG.
  return error == 0 ? S_OK : MakeHResult((error & 0xFFFFu) | 0x80070000u);
}

// Last-error codes the platform sets.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_NOT_OWNER = 288;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
// A wait ended by the virtual clock's deadlock detection.
inline constexpr DWORD ERROR_POSSIBLE_DEADLOCK = 1131;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
inline constexpr DWORD ERROR_INVALID_THREAD_ID = 1444;
inline constexpr DWORD ERROR_NOT_ENOUGH_QUOTA = 1816;

// The fields take 4 + 2 + 2 + 8 = 16 bytes with no gaps. IsEqualGUID compares raw memory, so a
// change that brought in padding would make equal ids differ.
struct GUID {
  DWORD Data1;
  WORD Data2;
  WORD Data3;
  BYTE Data4[8];
};
using IID = GUID;

// Interface ids are compared as 16 bytes.
bool IsEqualGUID(const GUID& a, const GUID& b);
inline bool IsEqualIID(const IID& a, const IID& b) {
  return IsEqualGUID(a, b);
}
