// The run-time library: UTF-16 and 8-bit string functions, the local heap, and the
// non-throwing allocations the library makes. Allocation and duplication go through one
// hook that tests can make fail (ce/testing.h).
#pragma once

#include "platform/ce/types.h"

std::size_t WideLength(const WCHAR* s);
// First occurrence of needle in haystack, or null. An empty needle matches at the start.
const WCHAR* WideFind(const WCHAR* haystack, const WCHAR* needle);
const WCHAR* WideFindChar(const WCHAR* s, WCHAR c);
int WideCompare(const WCHAR* a, const WCHAR* b);
// Without regard to case: ASCII letters and the Latin-1 letters fold to lower case.
int WideCompareNoCase(const WCHAR* a, const WCHAR* b);
// The lower-case form WideCompareNoCase compares.
WCHAR WideFoldCase(WCHAR c);
// Copies at most count characters of src into dst (capacity characters, terminator
// included). Returns 0, or non-zero (dst set to empty) when it does not fit.
int WideCopyBounded(WCHAR* dst, std::size_t capacity, const WCHAR* src, std::size_t count);
// Duplicate freed with WideFree; null on failure (hooked).
WCHAR* WideDuplicate(const WCHAR* s);
void WideFree(WCHAR* s);

// First occurrence of an 8-bit needle in a zero-terminated 8-bit haystack, or null.
const char* ByteFind(const char* haystack, const char* needle);
// Same over a counted range (may hold zero bytes).
const BYTE* ByteFindRange(const BYTE* haystack, std::size_t size, const BYTE* needle,
                          std::size_t needleSize);

// Non-throwing allocation used for every object and buffer the library makes; null on
// failure (hooked). Freed with RuntimeFree.
void* RuntimeAllocate(std::size_t bytes);
void RuntimeFree(void* block);

// The local heap: blocks handed out by platform services are freed with LocalFree.
void* LocalAlloc(UINT flags, std::size_t bytes);
void* LocalFree(void* block);
inline constexpr UINT LMEM_FIXED = 0x0;
inline constexpr UINT LMEM_ZEROINIT = 0x40;
