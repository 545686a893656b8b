#include "content/quoted_printable.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnmail {
namespace {

constexpr BYTE kCr = 0x0D;
constexpr BYTE kLf = 0x0A;
constexpr BYTE kEquals = '=';
constexpr BYTE kNotHex = 16;

struct HexTable {
  BYTE value[256];
  constexpr HexTable() : value() {
    for (int i = 0; i < 256; ++i) value[i] = kNotHex;
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<BYTE>(i);
    for (int i = 0; i < 6; ++i) {
      value['A' + i] = static_cast<BYTE>(10 + i);
      value['a' + i] = static_cast<BYTE>(10 + i);
    }
  }
};
constexpr HexTable kHex;

inline bool IsSpecial(BYTE b) {
  return b == kEquals || b == kCr;
}

#if defined(__SSE2__)
inline __m128i Load(const BYTE* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

inline int SpecialMask(__m128i v) {
  const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(kEquals))),
                                    _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(kCr))));
  return _mm_movemask_epi8(hits);
}
#endif

// The first '=' or CR in [in, end), or end. Most of a text is plain, so it is scanned a block
// at a time.
const BYTE* FindSpecial(const BYTE* in, const BYTE* end) {
#if defined(__SSE2__)
  while (end - in >= 32) {
    const int low = SpecialMask(Load(in));
    const int high = SpecialMask(Load(in + 16));
    if ((low | high) != 0) {
      const unsigned both = static_cast<unsigned>(low) | (static_cast<unsigned>(high) << 16);
      return in + __builtin_ctz(both);
    }
    in += 32;
  }
  if (end - in >= 16) {
    const int mask = SpecialMask(Load(in));
    if (mask != 0) return in + __builtin_ctz(static_cast<unsigned>(mask));
    in += 16;
  }
#endif
  while (in < end && !IsSpecial(*in)) ++in;
  return in;
}

#if defined(__SSE2__)
// 16 bytes of ones then 16 of zeros: from index 16 - n, a mask of n leading ones.
alignas(32) constexpr BYTE kHeadMasks[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Writes the first count (< 16) bytes of block to out, which has 16 bytes in the range. The
// other bytes are written back as they are, so nothing behind the output changes and no
// unread input is touched.
inline void StoreHead(BYTE* out, __m128i block, int count) {
  const __m128i mask = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kHeadMasks + 16 - count));
  const __m128i current = _mm_loadu_si128(reinterpret_cast<const __m128i*>(out));
  const __m128i merged = _mm_or_si128(_mm_and_si128(mask, block), _mm_andnot_si128(mask, current));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), merged);
}
#endif

// One '=' or CR at in, with at least one byte in the range. Advances in and out past what it
// consumed and wrote; false when decoding ends there.
bool DecodeSpecial(const BYTE*& in, BYTE*& out, const BYTE* end) {
  if (*in == kCr) {
    // A hard line break ends the payload.
    if (end - in > 1) {
      out[0] = kCr;
      out[1] = kLf;
      out += 2;
    }
    return false;
  }
  if (end - in == 1) return false;  // a last "=" is dropped
  const BYTE c1 = in[1];
  const BYTE h1 = kHex.value[c1];
  if (c1 == kLf) {
    in += 2;  // soft line break
    return true;
  }
  if (h1 == kNotHex && c1 != kCr) {
    out[0] = kEquals;
    out[1] = c1;
    out += 2;
    in += 2;
    return true;
  }
  if (end - in == 2) return false;  // "=" and one more byte at the end are dropped
  const BYTE c2 = in[2];
  const BYTE h2 = kHex.value[c2];
  in += 3;
  if (h2 == kNotHex && c2 != kLf) {
    out[0] = kEquals;
    out[1] = c1;
    out[2] = c2;
    out += 3;
    return true;
  }
  if (c1 == kCr && c2 == kLf) return true;  // soft line break
  // The digits among c1 and c2 give the value.
  const unsigned value = h1 == kNotHex ? h2 : (h2 == kNotHex ? h1 : h1 * 16u + h2);
  if (value == 0) {
    out[0] = kEquals;
    out[1] = c1;
    out[2] = c2;
    out += 3;
  } else if (value == 0x0A) {
    out[0] = '\\';
    out[1] = 'n';
    out += 2;
  } else if (value != 0x0D) {
    *out++ = static_cast<BYTE>(value);
  }
  return true;
}

#if defined(__SSE2__)
// Positions of '=' and CR in the 64 bytes at p, one bit each.
inline std::uint64_t SpecialMask64(const BYTE* p) {
  const std::uint64_t m0 = static_cast<unsigned>(SpecialMask(Load(p)));
  const std::uint64_t m1 = static_cast<unsigned>(SpecialMask(Load(p + 16)));
  const std::uint64_t m2 = static_cast<unsigned>(SpecialMask(Load(p + 32)));
  const std::uint64_t m3 = static_cast<unsigned>(SpecialMask(Load(p + 48)));
  return m0 | (m1 << 16) | (m2 << 32) | (m3 << 48);
}

// 64 bytes from p to the stage; the caller keeps only what it counts.
inline void Copy64(BYTE* to, const BYTE* p) {
  const __m128i a = Load(p);
  const __m128i b = Load(p + 16);
  const __m128i c = Load(p + 32);
  const __m128i d = Load(p + 48);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 16), b);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 32), c);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 48), d);
}

// Output gathered on the stack before it is moved into the range, so that whole blocks can be
// written without touching unread input or the bytes behind the final output.
constexpr std::size_t kStageFlush = 4096;
constexpr std::size_t kStageSize = kStageFlush + 256;
// Input a chunk may read: 64 bytes of masks, an escape crossing the end, and a copy behind it.
constexpr std::ptrdiff_t kChunkReach = 160;

// Decodes 64-byte chunks while the text holds only plain bytes, ordinary escapes and soft line
// breaks. Stops before anything else (left to DecodeSpecial) and near the end of the range.
void DecodeChunks(const BYTE*& in, BYTE*& out, const BYTE* end) {
  alignas(16) BYTE stage[kStageSize];
  BYTE* s = stage;
  bool stopped = false;
  while (!stopped && end - in >= kChunkReach) {
    std::uint64_t mask = SpecialMask64(in);
    unsigned pos = 0;
    while (mask != 0) {
      const unsigned k = static_cast<unsigned>(__builtin_ctzll(mask));
      Copy64(s, in + pos);
      s += k - pos;
      const unsigned c1 = in[k + 1];
      const unsigned c2 = in[k + 2];
      const unsigned h1 = kHex.value[c1];
      const unsigned h2 = kHex.value[c2];
      const unsigned value = h1 * 16u + h2;
      const unsigned escape = static_cast<unsigned>(in[k] == kEquals);
      const unsigned ordinary =
          escape & static_cast<unsigned>((h1 | h2) < kNotHex) & static_cast<unsigned>(value != 0) &
          static_cast<unsigned>(value != 0x0A) & static_cast<unsigned>(value != 0x0D);
      const unsigned soft =
          escape & static_cast<unsigned>(c1 == kCr) & static_cast<unsigned>(c2 == kLf);
      if ((ordinary | soft) == 0) {
        pos = k;
        stopped = true;
        break;
      }
      *s = static_cast<BYTE>(value);
      s += ordinary;
      pos = k + 3;
      mask = pos >= 64 ? 0 : mask & (~std::uint64_t{0} << pos);
    }
    if (!stopped && pos < 64) {
      Copy64(s, in + pos);
      s += 64 - pos;
      pos = 64;
    }
    in += pos;
    if (static_cast<std::size_t>(s - stage) >= kStageFlush) {
      std::memcpy(out, stage, static_cast<std::size_t>(s - stage));
      out += s - stage;
      s = stage;
    }
  }
  // The output never overtakes the input: this lands below the first unread byte.
  std::memcpy(out, stage, static_cast<std::size_t>(s - stage));
  out += s - stage;
}
#endif

}  // namespace

// The output never overtakes the input (every step writes at most what it read), so plain
// blocks are stored whole and only the head of a block before an '=' or CR is stored bytewise.
std::size_t DecodeQuotedPrintable(BYTE* first, BYTE* end) {
  if (first == nullptr || end == nullptr || first >= end) return 0;
  // Nothing moves until the first escape.
  const BYTE* in = FindSpecial(first, end);
  BYTE* out = first + (in - first);
  while (in < end) {
#if defined(__SSE2__)
    if (end - in >= kChunkReach) {
      DecodeChunks(in, out, end);
      if (end - in >= kChunkReach) {
        if (!DecodeSpecial(in, out, end)) break;
        continue;
      }
    }
    if (end - in >= 16) {
      const __m128i block = Load(in);
      const int mask = SpecialMask(block);
      if (mask == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), block);
        in += 16;
        out += 16;
        continue;
      }
      const int plain = __builtin_ctz(static_cast<unsigned>(mask));
      StoreHead(out, block, plain);
      in += plain;
      out += plain;
    } else
#endif
    {
      while (in < end && !IsSpecial(*in)) *out++ = *in++;
      if (in == end) break;
    }
    // The common cases first, without a branch between them: two digits giving an ordinary
    // byte, and a soft line break.
    if (*in == kEquals && end - in >= 3) {
      const unsigned h1 = kHex.value[in[1]];
      const unsigned h2 = kHex.value[in[2]];
      const unsigned value = h1 * 16u + h2;
      const bool ordinary = (h1 | h2) < kNotHex && value != 0 && value != 0x0A && value != 0x0D;
      const bool soft = in[1] == kCr && in[2] == kLf;
      if (ordinary || soft) {
        const BYTE kept = *out;
        *out = ordinary ? static_cast<BYTE>(value) : kept;
        out += ordinary ? 1 : 0;
        in += 3;
        continue;
      }
    }
    if (!DecodeSpecial(in, out, end)) break;
  }
  return static_cast<std::size_t>(out - first);
}

}  // namespace tarnmail
