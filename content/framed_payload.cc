#include "content/framed_payload.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "content/marker_scan_paths.h"
#include "content/quoted_printable.h"

namespace tarnmail {
namespace {

constexpr std::size_t kHeaderLength = sizeof(QuotedPrintableHeader) - 1;
constexpr std::uint64_t kMaxSpanEnd = 0xFFFFFFFFu;

// Both markers begin with '#', which is rare in mail text: the scan runs from one '#' to the
// next and compares only there.
const char* FindMarkerTerminated(const scan::Scanner& scanner, const char* text,
                                 const char* marker) {
  for (const char* p = scanner.terminated(text, marker[0]); *p != 0;
       p = scanner.terminated(p + 1, marker[0])) {
    // p[1] exists (p[0] is not the terminator) and rules out most stray '#' without a call;
    // strncmp stops at the terminator, so nothing behind the text is read.
    if (p[1] == marker[1] && std::strncmp(p, marker, kPayloadMarkerLength) == 0) return p;
  }
  return nullptr;
}

// The same in [text, end), whose text ends at its first zero or with end.
const char* FindMarkerSized(const scan::Scanner& scanner, const char* text, const char* end,
                            const char* marker) {
  for (const char* p = scanner.sized(text, end, marker[0]); p != end && *p != 0;
       p = scanner.sized(p + 1, end, marker[0])) {
    // Too few bytes left for a marker: there is none further on either. A zero inside the
    // compared bytes differs from the marker, which holds none.
    if (static_cast<std::size_t>(end - p) < kPayloadMarkerLength) return nullptr;
    if (std::memcmp(p, marker, kPayloadMarkerLength) == 0) return p;
  }
  return nullptr;
}

// The start marker's inner characters are hex digits, and at its first '#' the end marker
// differs in the next character: an end marker can begin no earlier than on the start
// marker's closing '#'.
constexpr std::size_t kEndSearchFrom = kPayloadMarkerLength - 1;
static_assert(PayloadStartMarker[1] != PayloadEndMarker[1]);

// The range from start through the end marker at end, decoded in place where allowed and
// the text in front of start carries the header.
ULONG Frame(BYTE* buffer, const char* start, const char* end, ULONG* offset, BOOL decodeAllowed) {
  const char* text = reinterpret_cast<const char*>(buffer);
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

// The first code unit in [p, end) that is unit or zero, or end. Blocks are read only where
// they lie wholly inside [p, end).
const WCHAR* FindUnitOrZero(const WCHAR* p, const WCHAR* end, WCHAR unit) {
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi16(static_cast<short>(unit));
  const __m128i zero = _mm_setzero_si128();
  constexpr std::ptrdiff_t kBlock = 8;  // units in 16 bytes
  while (end - p >= 4 * kBlock) {
    __m128i hits[4];
    for (int i = 0; i < 4; ++i) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i * kBlock));
      hits[i] = _mm_or_si128(_mm_cmpeq_epi16(v, wanted), _mm_cmpeq_epi16(v, zero));
    }
    const __m128i any =
        _mm_or_si128(_mm_or_si128(hits[0], hits[1]), _mm_or_si128(hits[2], hits[3]));
    if (_mm_movemask_epi8(any) != 0) {
      for (int i = 0; i < 4; ++i) {
        const int mask = _mm_movemask_epi8(hits[i]);
        if (mask != 0) return p + i * kBlock + __builtin_ctz(static_cast<unsigned>(mask)) / 2;
      }
    }
    p += 4 * kBlock;
  }
  while (end - p >= kBlock) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int mask =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(v, wanted), _mm_cmpeq_epi16(v, zero)));
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask)) / 2;
    p += kBlock;
  }
#endif
  while (p < end && *p != unit && *p != 0) ++p;
  return p;
}

// The first code unit from p on that is unit or zero, in a zero-terminated text. The text's
// end is not known in advance, so the scan reads whole aligned 64-byte blocks: such a block
// never straddles a page, so a block that holds a unit of the text is as readable as that
// unit, even where the block reaches past the terminator (the bytes behind it are only
// compared, never used). The sanitizers would report those bytes as read outside the buffer,
// so they do not instrument this function; the lead-in reads unit by unit.
__attribute__((no_sanitize("address", "thread"))) const WCHAR* FindUnitOrZeroTerminated(
    const WCHAR* p, WCHAR unit) {
#if defined(__SSE2__)
  constexpr std::uintptr_t kBlockBytes = 64;
  while ((reinterpret_cast<std::uintptr_t>(p) & (kBlockBytes - 1)) != 0) {
    if (*p == unit || *p == 0) return p;
    ++p;
  }
  const __m128i wanted = _mm_set1_epi16(static_cast<short>(unit));
  const __m128i zero = _mm_setzero_si128();
  for (;; p += kBlockBytes / sizeof(WCHAR)) {
    const auto* block = reinterpret_cast<const __m128i*>(p);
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
#else
  while (*p != unit && *p != 0) ++p;
  return p;
#endif
}

// The marker at p in a zero-terminated text. The marker holds no zero, so the comparison
// stops at the terminator at the latest and reads nothing behind it.
bool MarkerAt(const WCHAR* p, const WCHAR* marker) {
  for (std::size_t i = 0; i < kPayloadMarkerLength; ++i) {
    if (p[i] != marker[i]) return false;
  }
  return true;
}

// The first occurrence of the marker from p on in a zero-terminated text; null when there is
// none.
const WCHAR* FindMarkerWideTerminated(const WCHAR* p, const WCHAR* marker) {
  for (;;) {
    const WCHAR* hit = FindUnitOrZeroTerminated(p, marker[0]);
    if (*hit == 0) return nullptr;
    if (MarkerAt(hit, marker)) return hit;
    p = hit + 1;
  }
}

// The first occurrence of the marker in [p, end), whose text ends at its first zero unit or
// with end; null when there is none.
const WCHAR* FindMarkerWideSized(const WCHAR* p, const WCHAR* end, const WCHAR* marker) {
  for (;;) {
    const WCHAR* hit = FindUnitOrZero(p, end, marker[0]);
    if (hit == end || *hit == 0) return nullptr;
    // Too few units left for a marker: there is none further on either.
    if (static_cast<std::size_t>(end - hit) < kPayloadMarkerLength) return nullptr;
    if (std::memcmp(hit, marker, kPayloadMarkerLength * sizeof(WCHAR)) == 0) return hit;
    p = hit + 1;
  }
}

// The span from start through the end marker at end, in bytes; 0 when it does not fit in
// 32 bits.
ULONG WideSpan(const WCHAR* buffer, const WCHAR* start, const WCHAR* end, ULONG* offset) {
  const std::uint64_t first = static_cast<std::uint64_t>(start - buffer) * sizeof(WCHAR);
  const std::uint64_t stop =
      (static_cast<std::uint64_t>(end - buffer) + kPayloadMarkerLength) * sizeof(WCHAR);
  if (stop > kMaxSpanEnd) return 0;
  if (offset != nullptr) *offset = static_cast<ULONG>(first);
  return static_cast<ULONG>(stop - first);
}

}  // namespace

namespace scan {

ULONG FindFramedPayloadWith(const Scanner& scanner, BYTE* buffer, ULONG* offset,
                            BOOL decodeAllowed) {
  if (offset != nullptr) *offset = 0;
  if (buffer == nullptr) return 0;
  const char* text = reinterpret_cast<const char*>(buffer);
  const char* start = FindMarkerTerminated(scanner, text, PayloadStartMarker);
  if (start == nullptr) return 0;
  const char* end = FindMarkerTerminated(scanner, start + kEndSearchFrom, PayloadEndMarker);
  return end != nullptr ? Frame(buffer, start, end, offset, decodeAllowed) : 0;
}

ULONG FindFramedPayloadSizedWith(const Scanner& scanner, BYTE* buffer, std::size_t bytes,
                                 ULONG* offset, BOOL decodeAllowed) {
  if (offset != nullptr) *offset = 0;
  if (buffer == nullptr) return 0;
  const char* text = reinterpret_cast<const char*>(buffer);
  const char* const limit = text + bytes;
  const char* start = FindMarkerSized(scanner, text, limit, PayloadStartMarker);
  if (start == nullptr) return 0;
  const char* end = FindMarkerSized(scanner, start + kEndSearchFrom, limit, PayloadEndMarker);
  return end != nullptr ? Frame(buffer, start, end, offset, decodeAllowed) : 0;
}

}  // namespace scan

ULONG FindFramedPayload(BYTE* buffer, ULONG* offset, BOOL decodeAllowed) {
  return scan::FindFramedPayloadWith(scan::Chosen(), buffer, offset, decodeAllowed);
}

ULONG FindFramedPayloadSized(BYTE* buffer, std::size_t bytes, ULONG* offset, BOOL decodeAllowed) {
  return scan::FindFramedPayloadSizedWith(scan::Chosen(), buffer, bytes, offset, decodeAllowed);
}

ULONG FindFramedPayloadWide(const WCHAR* buffer, ULONG* offset) {
  if (offset != nullptr) *offset = 0;
  if (buffer == nullptr) return 0;
  const WCHAR* start = FindMarkerWideTerminated(buffer, PayloadStartMarkerWide);
  if (start == nullptr) return 0;
  const WCHAR* end = FindMarkerWideTerminated(start, PayloadEndMarkerWide);
  return end != nullptr ? WideSpan(buffer, start, end, offset) : 0;
}

ULONG FindFramedPayloadWideSized(const WCHAR* buffer, std::size_t units, ULONG* offset) {
  if (offset != nullptr) *offset = 0;
  if (buffer == nullptr) return 0;
  const WCHAR* const limit = buffer + units;
  const WCHAR* start = FindMarkerWideSized(buffer, limit, PayloadStartMarkerWide);
  if (start == nullptr) return 0;
  const WCHAR* end = FindMarkerWideSized(start, limit, PayloadEndMarkerWide);
  return end != nullptr ? WideSpan(buffer, start, end, offset) : 0;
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
