#include "content/framed_payload.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "content/quoted_printable.h"

namespace tarnmail {
namespace {

constexpr std::size_t kHeaderLength = sizeof(QuotedPrintableHeader) - 1;
constexpr std::uint64_t kMaxSpanEnd = 0xFFFFFFFFu;

// Both markers begin with '#', which is rare in mail text: the scan runs from one '#' to the
// next and compares only there.
const char* FindMarker(const char* text, const char* marker) {
  for (const char* p = std::strchr(text, marker[0]); p != nullptr;
       p = std::strchr(p + 1, marker[0])) {
    // strncmp stops at the terminator, so nothing behind the text is read.
    if (std::strncmp(p, marker, kPayloadMarkerLength) == 0) return p;
  }
  return nullptr;
}

// The first code unit from p on that is unit or the terminator. The vector loop reads whole
// aligned blocks, which may extend past the terminator but never past the memory page it lies
// in; the sanitizers would still flag those bytes, so this one function is not instrumented.
#if defined(__SSE2__)
__attribute__((no_sanitize("address", "thread")))
#endif
const WCHAR*
FindUnitOrEnd(const WCHAR* p, WCHAR unit) {
#if defined(__SSE2__)
  if ((reinterpret_cast<std::uintptr_t>(p) & 1) == 0) {
    while ((reinterpret_cast<std::uintptr_t>(p) & 63) != 0) {
      if (*p == unit || *p == 0) return p;
      ++p;
    }
    const __m128i wanted = _mm_set1_epi16(static_cast<short>(unit));
    const __m128i zero = _mm_setzero_si128();
    for (;; p += 32) {
      const __m128i* block = reinterpret_cast<const __m128i*>(p);
      __m128i hits[4];
      for (int i = 0; i < 4; ++i) {
        const __m128i v = _mm_load_si128(block + i);
        hits[i] = _mm_or_si128(_mm_cmpeq_epi16(v, wanted), _mm_cmpeq_epi16(v, zero));
      }
      const __m128i any =
          _mm_or_si128(_mm_or_si128(hits[0], hits[1]), _mm_or_si128(hits[2], hits[3]));
      if (_mm_movemask_epi8(any) == 0) continue;
      for (int i = 0; i < 4; ++i) {
        const int mask = _mm_movemask_epi8(hits[i]);
        if (mask != 0) return p + i * 8 + __builtin_ctz(static_cast<unsigned>(mask)) / 2;
      }
    }
  }
#endif
  while (*p != unit && *p != 0) ++p;
  return p;
}

bool MatchesWide(const WCHAR* p, const WCHAR* marker) {
  // Stops at the first difference; the terminator is one, so nothing behind it is read.
  for (std::size_t i = 0; i < kPayloadMarkerLength; ++i) {
    if (p[i] != marker[i]) return false;
  }
  return true;
}

const WCHAR* FindMarkerWide(const WCHAR* text, const WCHAR* marker) {
  for (const WCHAR* p = FindUnitOrEnd(text, marker[0]); *p != 0;
       p = FindUnitOrEnd(p + 1, marker[0])) {
    if (MatchesWide(p, marker)) return p;
  }
  return nullptr;
}

}  // namespace

ULONG FindFramedPayload(BYTE* buffer, ULONG* offset, BOOL decodeAllowed) {
  if (offset != nullptr) *offset = 0;
  if (buffer == nullptr) return 0;
  const char* text = reinterpret_cast<const char*>(buffer);
  const char* start = FindMarker(text, PayloadStartMarker);
  if (start == nullptr) return 0;
  const char* end = FindMarker(start, PayloadEndMarker);
  if (end == nullptr) return 0;
  const std::size_t first = static_cast<std::size_t>(start - text);
  const std::size_t stop = static_cast<std::size_t>(end - text) + kPayloadMarkerLength;
  // Offsets and lengths travel as 32-bit numbers.
  if (stop > kMaxSpanEnd) return 0;
  std::size_t length = stop - first;
  if (decodeAllowed && HasQuotedPrintableHeader(buffer, first)) {
    length = DecodeQuotedPrintable(buffer + first, buffer + stop);
  }
  if (offset != nullptr) *offset = static_cast<ULONG>(first);
  return static_cast<ULONG>(length);
}

ULONG FindFramedPayloadWide(const WCHAR* buffer, ULONG* offset) {
  if (offset != nullptr) *offset = 0;
  if (buffer == nullptr) return 0;
  const WCHAR* start = FindMarkerWide(buffer, PayloadStartMarkerWide);
  if (start == nullptr) return 0;
  const WCHAR* end = FindMarkerWide(start, PayloadEndMarkerWide);
  if (end == nullptr) return 0;
  const std::uint64_t first = static_cast<std::uint64_t>(start - buffer) * sizeof(WCHAR);
  const std::uint64_t stop =
      (static_cast<std::uint64_t>(end - buffer) + kPayloadMarkerLength) * sizeof(WCHAR);
  if (stop > kMaxSpanEnd) return 0;
  if (offset != nullptr) *offset = static_cast<ULONG>(first);
  return static_cast<ULONG>(stop - first);
}

BOOL HasQuotedPrintableHeader(const BYTE* buffer, std::size_t count) {
  if (buffer == nullptr || count < kHeaderLength) return FALSE;
  const BYTE* p = buffer;
  const BYTE* last = buffer + (count - kHeaderLength);  // last place the header can begin
  while (p <= last) {
    const void* hit =
        std::memchr(p, QuotedPrintableHeader[0], static_cast<std::size_t>(last - p) + 1);
    if (hit == nullptr) return FALSE;
    p = static_cast<const BYTE*>(hit);
    if (std::memcmp(p, QuotedPrintableHeader, kHeaderLength) == 0) return TRUE;
    ++p;
  }
  return FALSE;
}

}  // namespace tarnmail
