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

// How far the search may read. A sized buffer knows its end. A zero-terminated one learns its
// end a chunk at a time, one unit after another: only units in front of the terminator are
// known to exist, so a block read could run past the buffer. The chunk is searched with blocks
// while it is still in the cache.
class WideExtent {
 public:
  static WideExtent Sized(const WCHAR* end) { return WideExtent(end, true); }
  static WideExtent Terminated(const WCHAR* text) { return WideExtent(text, false); }

  // Units before end() may be read; there is no zero among them in a zero-terminated text.
  const WCHAR* end() const { return end_; }

  // Makes count units from p (p <= end()) readable; false when the text has fewer.
  bool Reach(const WCHAR* p, std::size_t count) {
    while (static_cast<std::size_t>(end_ - p) < count) {
      if (complete_) return false;
      Grow();
    }
    return true;
  }

 private:
  static constexpr std::size_t kChunk = 2048;  // units: 4 KiB, well inside the first-level cache

  WideExtent(const WCHAR* end, bool complete) : end_(end), complete_(complete) {}

  void Grow() {
    const WCHAR* p = end_;
    // One unit at a time: each read is made only once the unit before it is known not to be
    // the terminator.
    for (std::size_t n = 0; n < kChunk; n += 8) {
      for (int i = 0; i < 8; ++i, ++p) {
        if (*p == 0) {
          end_ = p;
          complete_ = true;
          return;
        }
      }
    }
    end_ = p;
  }

  const WCHAR* end_;
  bool complete_;
};

// The first occurrence of the marker from p on, within the text; null when there is none.
const WCHAR* FindMarkerWide(const WCHAR* p, WideExtent& extent, const WCHAR* marker) {
  for (;;) {
    if (!extent.Reach(p, 1)) return nullptr;
    const WCHAR* hit = FindUnitOrZero(p, extent.end(), marker[0]);
    if (hit == extent.end()) {
      p = hit;
      continue;
    }
    if (*hit == 0) return nullptr;  // a sized buffer's text ends at its first zero
    // Too few units left for a marker: there is none further on either.
    if (!extent.Reach(hit, kPayloadMarkerLength)) return nullptr;
    if (std::memcmp(hit, marker, kPayloadMarkerLength * sizeof(WCHAR)) == 0) return hit;
    p = hit + 1;
  }
}

ULONG FindFramedPayloadWideIn(const WCHAR* buffer, WideExtent extent, ULONG* offset) {
  const WCHAR* start = FindMarkerWide(buffer, extent, PayloadStartMarkerWide);
  if (start == nullptr) return 0;
  const WCHAR* end = FindMarkerWide(start, extent, PayloadEndMarkerWide);
  if (end == nullptr) return 0;
  const std::uint64_t first = static_cast<std::uint64_t>(start - buffer) * sizeof(WCHAR);
  const std::uint64_t stop =
      (static_cast<std::uint64_t>(end - buffer) + kPayloadMarkerLength) * sizeof(WCHAR);
  if (stop > kMaxSpanEnd) return 0;
  if (offset != nullptr) *offset = static_cast<ULONG>(first);
  return static_cast<ULONG>(stop - first);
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
  return FindFramedPayloadWideIn(buffer, WideExtent::Terminated(buffer), offset);
}

ULONG FindFramedPayloadWideSized(const WCHAR* buffer, std::size_t units, ULONG* offset) {
  if (offset != nullptr) *offset = 0;
  if (buffer == nullptr) return 0;
  return FindFramedPayloadWideIn(buffer, WideExtent::Sized(buffer + units), offset);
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
