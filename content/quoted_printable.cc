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
// Bits set where the 64 bytes at p hold "=" and where they hold CR.
inline void Masks64(const BYTE* p, std::uint64_t* equals, std::uint64_t* crs) {
  const __m128i equal = _mm_set1_epi8(static_cast<char>(kEquals));
  const __m128i cr = _mm_set1_epi8(static_cast<char>(kCr));
  std::uint64_t e = 0;
  std::uint64_t c = 0;
  for (int i = 0; i < 4; ++i) {
    const __m128i v = Load(p + 16 * i);
    e |= static_cast<std::uint64_t>(
             static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, equal))))
         << (16 * i);
    c |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, cr))))
         << (16 * i);
  }
  *equals = e;
  *crs = c;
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

// The bytes of [from, to) to the stage at s, 64 at a time; s moves past them.
inline void CopyRun(BYTE*& s, const BYTE* from, const BYTE* to) {
  const std::ptrdiff_t length = to - from;
  Copy64(s, from);
  for (std::ptrdiff_t i = 64; i < length; i += 64) Copy64(s + i, from + i);
  s += length;
}

// Without the popcnt instruction in the base instruction set.
inline unsigned CountBits(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
}

// What "=" followed by c1 and c2 decodes to, for the escapes a block decodes by itself:
// value (bits 0-7), bytes written (bit 8), bytes consumed (bits 10-11), or kStop for anything
// else (left to DecodeSpecial). Indexed by first[c1] + second[c2].
constexpr unsigned kStop = 0x8000;
constexpr unsigned kClasses = 19;  // 16 digits, CR, LF, any other byte
constexpr unsigned kClassCr = 16;
constexpr unsigned kClassLf = 17;
constexpr unsigned kClassOther = 18;

struct EscapeTable {
  std::uint16_t first[256];
  BYTE second[256];
  std::uint16_t entry[kClasses * kClasses];
  constexpr EscapeTable() : first(), second(), entry() {
    for (unsigned c = 0; c < 256; ++c) {
      const unsigned digit = kHex.value[c];
      const unsigned cls =
          digit != kNotHex ? digit : (c == kCr ? kClassCr : (c == kLf ? kClassLf : kClassOther));
      first[c] = static_cast<std::uint16_t>(cls * kClasses);
      second[c] = static_cast<BYTE>(cls);
    }
    for (unsigned c1 = 0; c1 < kClasses; ++c1) {
      for (unsigned c2 = 0; c2 < kClasses; ++c2) {
        entry[c1 * kClasses + c2] = static_cast<std::uint16_t>(Decode(c1, c2));
      }
    }
  }
  static constexpr unsigned Decode(unsigned c1, unsigned c2) {
    if (c1 == kClassLf) return 2u << 10;  // soft line break "=" LF
    if (c1 == kClassOther || c2 == kClassOther || c2 == kClassCr) return kStop;
    if (c1 == kClassCr && c2 == kClassLf) return 3u << 10;  // soft line break
    const unsigned value = c1 == kClassCr ? c2 : (c2 == kClassLf ? c1 : c1 * 16 + c2);
    if (value == 0 || value == 0x0A) return kStop;  // written as other text
    if (value == 0x0D) return 3u << 10;
    return value | (1u << 8) | (3u << 10);
  }
};
constexpr EscapeTable kEscapes;

// Output gathered on the stack before it is moved into the range, so that whole blocks can be
// written without touching unread input or the bytes behind the final output.
constexpr std::size_t kBlock = 1024;
constexpr std::size_t kStageSize = kBlock + 128;
// Input a block may read behind its last byte: a 64-byte copy and an escape's two bytes.
constexpr std::ptrdiff_t kBlockReach = 128;

// Decodes up to kBlock bytes from in (end - in >= 64 + kBlockReach) in two passes: the
// positions of every "=" are gathered first, without a branch per position, then the runs
// between them are copied and the escapes decoded. Escapes other than an ordinary byte or a
// soft line break, and a CR that is not part of one, end the block there; true when it ended
// on such a byte, which in then points at.
bool DecodeBlock(const BYTE*& in, BYTE*& out, const BYTE* end) {
  const BYTE* const base = in;
  std::size_t size = static_cast<std::size_t>(end - in - kBlockReach) & ~std::size_t{63};
  if (size > kBlock) size = kBlock;
  std::uint16_t positions[kBlock + 4];
  std::size_t count = 0;
  const BYTE* limit = base + size;
  bool stopAtLimit = false;
  std::uint64_t carry = 0;  // an "=" in the last byte of the chunk before
  for (std::size_t at = 0; at < size; at += 64) {
    std::uint64_t equals;
    std::uint64_t crs;
    Masks64(base + at, &equals, &crs);
    // A CR right behind "=" is part of that escape; any other is a hard line break.
    const std::uint64_t bare = crs & ~((equals << 1) | carry);
    carry = equals >> 63;
    if (bare != 0) {
      const unsigned stop = static_cast<unsigned>(__builtin_ctzll(bare));
      equals &= (std::uint64_t{1} << stop) - 1;
      limit = base + at + stop;
      stopAtLimit = true;
    }
    const unsigned found = CountBits(equals);
    std::uint16_t* slot = positions + count;
    // Four slots are always written, so that the usual chunk of mail takes no branch per "="
    // (the slots behind the count are overwritten later); the bit kept on top makes the count
    // of trailing zeros defined when no "=" is left.
    for (unsigned i = 0; i < found || i == 0; i += 4) {
      for (unsigned j = 0; j < 4; ++j) {
        slot[i + j] = static_cast<std::uint16_t>(
            at + static_cast<unsigned>(__builtin_ctzll(equals | (std::uint64_t{1} << 63))));
        equals &= equals - 1;
      }
    }
    count += found;
    if (stopAtLimit) break;
  }

  // What each escape decodes to depends on its own two bytes only, so the table is read for
  // all of them first, side by side, rather than each lookup waiting for the copy before it.
  std::uint16_t entries[kBlock + 4];
  for (std::size_t i = 0; i < count; ++i) {
    const BYTE* escape = base + positions[i];
    entries[i] = kEscapes.entry[kEscapes.first[escape[1]] + kEscapes.second[escape[2]]];
  }

  alignas(16) BYTE stage[kStageSize];
  BYTE* s = stage;
  const BYTE* from = base;
  bool stopped = false;
  for (std::size_t i = 0; i < count; ++i) {
    // Never behind from: an "=" that an escape takes as its own text ends the block first.
    const BYTE* escape = base + positions[i];
    CopyRun(s, from, escape);
    const unsigned entry = entries[i];
    if ((entry & kStop) != 0) {
      from = escape;
      stopped = true;
      break;
    }
    *s = static_cast<BYTE>(entry);
    s += (entry >> 8) & 1;
    from = escape + ((entry >> 10) & 3);
  }
  if (!stopped) {
    if (from < limit) {
      CopyRun(s, from, limit);
      from = limit;
    }
    stopped = stopAtLimit;
  }
  // The output never overtakes the input: this lands below the first unread byte.
  std::memcpy(out, stage, static_cast<std::size_t>(s - stage));
  out += s - stage;
  in = from;
  return stopped;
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
    if (end - in >= 64 + kBlockReach) {
      if (DecodeBlock(in, out, end) && !DecodeSpecial(in, out, end)) break;
      continue;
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
