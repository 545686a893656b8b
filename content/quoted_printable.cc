#include "content/quoted_printable.h"

#include "content/quoted_printable_paths.h"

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

// Without the popcnt instruction in the base instruction set.
inline unsigned CountBits(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
}

// What "=" followed by c1 and c2 decodes to, for every pair: the bytes written are either the
// escape's own first bytes (kCopy) or the literal in bits 0-15; then the count written (bits
// 16-17) and consumed (bits 18-19). Indexed by first[c1] + second[c2].
constexpr std::uint32_t kCopy = 1u << 20;
constexpr std::uint32_t kHardBreak = 1u << 21;  // a CR read as text, not an escape
constexpr unsigned kClasses = 19;               // 16 digits, CR, LF, any other byte
constexpr unsigned kClassCr = 16;
constexpr unsigned kClassLf = 17;
constexpr unsigned kClassOther = 18;

constexpr std::uint32_t Written(unsigned n) {
  return n << 16;
}
constexpr std::uint32_t Consumed(unsigned n) {
  return n << 18;
}

struct EscapeTable {
  std::uint16_t first[256];
  BYTE second[256];
  std::uint32_t entry[kClasses * kClasses];
  constexpr EscapeTable() : first(), second(), entry() {
    for (unsigned c = 0; c < 256; ++c) {
      const unsigned digit = kHex.value[c];
      const unsigned cls =
          digit != kNotHex ? digit : (c == kCr ? kClassCr : (c == kLf ? kClassLf : kClassOther));
      first[c] = static_cast<std::uint16_t>(cls * kClasses);
      second[c] = static_cast<BYTE>(cls);
    }
    for (unsigned c1 = 0; c1 < kClasses; ++c1) {
      for (unsigned c2 = 0; c2 < kClasses; ++c2) entry[c1 * kClasses + c2] = Decode(c1, c2);
    }
  }
  // The rules of DecodeSpecial, for an escape with both bytes in the range.
  static constexpr std::uint32_t Decode(unsigned c1, unsigned c2) {
    if (c1 == kClassLf) return Consumed(2);  // soft line break "=" LF
    if (c1 == kClassOther) return kCopy | Written(2) | Consumed(2);
    if (c2 == kClassOther || c2 == kClassCr) return kCopy | Written(3) | Consumed(3);
    if (c1 == kClassCr && c2 == kClassLf) return Consumed(3);  // soft line break
    const unsigned value = c1 == kClassCr ? c2 : (c2 == kClassLf ? c1 : c1 * 16 + c2);
    if (value == 0) return kCopy | Written(3) | Consumed(3);
    if (value == 0x0A) return '\\' | ('n' << 8) | Written(2) | Consumed(3);
    if (value == 0x0D) return Consumed(3);
    return value | Written(1) | Consumed(3);
  }
};
constexpr EscapeTable kEscapes;

// Output gathered on the stack before it is moved into the range, so that whole blocks can be
// written without touching unread input or the bytes behind the final output.
constexpr std::size_t kBlock = 1024;
constexpr std::size_t kStageSize = kBlock + 128;
// Input a block may read behind its last byte: a 32-byte copy, an escape's two bytes and the
// four bytes read for one.
constexpr std::ptrdiff_t kBlockReach = 64;

// The bytes of [from, to) to the stage at s, 32 at a time; s moves past them.
inline void CopyRun(BYTE*& s, const BYTE* from, const BYTE* to) {
  const std::ptrdiff_t length = to - from;
  for (std::ptrdiff_t i = 0;; i += 32) {
    const __m128i a = Load(from + i);
    const __m128i b = Load(from + i + 16);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(s + i + 16), b);
    if (i + 32 >= length) break;
  }
  s += length;
}

// Decodes a block of up to kBlock bytes from in (end - in >= 64 + kBlockReach) in two passes:
// the positions of every "=" and hard line break are gathered first, without a branch per position,
// then the runs between them are copied and the escapes decoded from a table. An "=" or CR that an
// escape before it took as its own text lies behind the read position and is passed over, so
// every input costs one pass, whatever its escapes. True when a hard line break ended decoding.
bool DecodeBlock(const BYTE*& in, BYTE*& out, const BYTE* end) {
  const BYTE* const base = in;
  std::size_t size = static_cast<std::size_t>(end - in - kBlockReach) & ~std::size_t{63};
  if (size > kBlock) size = kBlock;
  std::uint16_t positions[kBlock + 4];
  std::size_t count = 0;
  std::uint64_t carry = 0;  // an "=" in the last byte of the chunk before
  for (std::size_t at = 0; at < size; at += 64) {
    std::uint64_t equals;
    std::uint64_t crs;
    Masks64(base + at, &equals, &crs);
    // A CR right behind "=" is read with that "=" (see the walk below); any other is a hard
    // line break unless an escape takes it as text.
    std::uint64_t events = equals | (crs & ~((equals << 1) | carry));
    carry = equals >> 63;
    const unsigned found = CountBits(events);
    std::uint16_t* slot = positions + count;
    // Four slots are always written, so that the usual chunk of mail takes no branch per "="
    // (the slots behind the count are overwritten later); the bit kept on top makes the count
    // of trailing zeros defined when no event is left.
    for (unsigned i = 0; i < found || i == 0; i += 4) {
      for (unsigned j = 0; j < 4; ++j) {
        slot[i + j] = static_cast<std::uint16_t>(
            at + static_cast<unsigned>(__builtin_ctzll(events | (std::uint64_t{1} << 63))));
        events &= events - 1;
      }
    }
    count += found;
  }

  // What each event decodes to depends on its own bytes only, so the table is read for all of
  // them first, side by side, rather than each lookup waiting for the escape before it.
  std::uint32_t entries[kBlock + 4];
  for (std::size_t i = 0; i < count; ++i) {
    const BYTE* escape = base + positions[i];
    const std::uint32_t entry =
        kEscapes.entry[kEscapes.first[escape[1]] + kEscapes.second[escape[2]]];
    entries[i] = *escape == kEquals ? entry : kHardBreak;
  }

  alignas(16) BYTE stage[kStageSize];
  BYTE* s = stage;
  const BYTE* from = base;
  for (std::size_t i = 0; i < count; ++i) {
    const BYTE* escape = base + positions[i];
    std::uint32_t entry = entries[i];
    if (escape < from) {
      // Taken as text by the escape before it. A CR behind an "=" is not among the events;
      // when that "=" is text, the CR is read next (at from) and is a hard line break.
      if (*from != kCr) continue;
      escape = from;
      entry = kHardBreak;
    }
    CopyRun(s, from, escape);
    if (entry == kHardBreak) {
      // A hard line break ends the payload; a byte follows it in the range.
      std::memcpy(out, stage, static_cast<std::size_t>(s - stage));
      out += s - stage;
      out[0] = kCr;
      out[1] = kLf;
      out += 2;
      in = escape;
      return true;
    }
    std::uint32_t own;
    std::memcpy(&own, escape, sizeof own);
    const std::uint32_t bytes = (entry & kCopy) != 0 ? own : entry;
    std::memcpy(s, &bytes, sizeof bytes);
    s += (entry >> 16) & 3;
    from = escape + ((entry >> 18) & 3);
  }
  const BYTE* const limit = base + size;
  if (from < limit) {
    CopyRun(s, from, limit);
    from = limit;
  }
  // The output never overtakes the input: this lands below the first unread byte.
  std::memcpy(out, stage, static_cast<std::size_t>(s - stage));
  out += s - stage;
  in = from;
  return false;
}
#endif
}  // namespace

// The output never overtakes the input (every step writes at most what it read, but for the
// CR LF that ends decoding), so the output can be written into the range it is read from.
namespace qp {

std::size_t DecodeRest(BYTE* first, const BYTE* in, BYTE* out, const BYTE* end) {
  while (in < end) {
    while (in < end && !IsSpecial(*in)) *out++ = *in++;
    if (in == end || !DecodeSpecial(in, out, end)) break;
  }
  return static_cast<std::size_t>(out - first);
}

std::size_t DecodePortable(BYTE* first, BYTE* end) {
  if (first == nullptr || end == nullptr || first >= end) return 0;
  // Nothing moves until the first escape.
  const BYTE* in = FindSpecial(first, end);
  BYTE* out = first + (in - first);
#if defined(__SSE2__)
  while (end - in >= 64 + kBlockReach) {
    if (DecodeBlock(in, out, end)) return static_cast<std::size_t>(out - first);
  }
#endif
  return DecodeRest(first, in, out, end);
}

}  // namespace qp

namespace {
using Decoder = std::size_t (*)(BYTE*, BYTE*);
Decoder ChooseDecoder() {
  return qp::HasAvx512() ? qp::DecodeAvx512 : qp::DecodePortable;
}
}  // namespace

std::size_t DecodeQuotedPrintable(BYTE* first, BYTE* end) {
  static const Decoder decoder = ChooseDecoder();
  return decoder(first, end);
}

}  // namespace tarnmail
