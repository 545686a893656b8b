// The portable quoted-printable decoder: plain C++ but for the scan of 64 bytes for "=" and CR
// and of the bytes behind them, which takes SSE2 where the target has it and 8-byte words
// elsewhere. Each step of 64 bytes first works out from bit masks which "=" begin an escape
// and which CR ends decoding, without a branch per byte; only then are the escapes decoded
// from a table, side by side. The cost of a byte stays about the same whatever the bytes are.
#include <bit>
#include <cstdint>
#include <cstring>

#include "content/quoted_printable_paths.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tarnmail::qp {
namespace {

constexpr BYTE kCr = 0x0D;
constexpr BYTE kLf = 0x0A;
constexpr BYTE kEquals = '=';
constexpr unsigned kNotHex = 16;

constexpr unsigned HexValue(unsigned c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return kNotHex;
}

// What "=" followed by c1 and c2 decodes to, for every pair: the bytes written are either the
// escape's own first bytes (kCopy) or the literal in bits 0-15; then the count written (bits
// 16-17) and consumed (bits 18-19), and kChanges where the output is not the escape's own
// text. Indexed by first[c1] + second[c2].
constexpr std::uint32_t kCopy = 1u << 20;
constexpr std::uint32_t kChanges = 1u << 21;
constexpr unsigned kClasses = 19;  // 16 digits, CR, LF, any other byte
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
  // 1 where an escape whose first byte is c takes three bytes (a digit or CR), else 0.
  BYTE takesThree[256];
  std::uint32_t entry[kClasses * kClasses];
  constexpr EscapeTable() : first(), second(), takesThree(), entry() {
    for (unsigned c = 0; c < 256; ++c) {
      const unsigned digit = HexValue(c);
      const unsigned cls =
          digit != kNotHex ? digit : (c == kCr ? kClassCr : (c == kLf ? kClassLf : kClassOther));
      first[c] = static_cast<std::uint16_t>(cls * kClasses);
      second[c] = static_cast<BYTE>(cls);
      takesThree[c] = digit != kNotHex || c == kCr ? 1 : 0;
    }
    for (unsigned c1 = 0; c1 < kClasses; ++c1) {
      for (unsigned c2 = 0; c2 < kClasses; ++c2) {
        std::uint32_t e = Decode(c1, c2);
        const bool same = (e & kCopy) != 0 && ((e >> 16) & 3) == ((e >> 18) & 3);
        entry[c1 * kClasses + c2] = same ? e : e | kChanges;
      }
    }
  }
  // The rules of DecodeRest, for an escape with both bytes in the range.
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

inline std::uint32_t EntryAt(const BYTE* escape) {
  return kEscapes.entry[std::size_t{kEscapes.first[escape[1]]} + kEscapes.second[escape[2]]];
}

// Without the popcnt instruction in the base instruction set.
inline unsigned CountBits(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
}

constexpr std::size_t Ctz(std::uint64_t x) {
  return static_cast<std::size_t>(std::countr_zero(x));
}

// Bit masks over 64 bytes, bit i for byte i.
struct WordScan {
  static std::uint64_t Load(const BYTE* p) {
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    return w;
  }
  // Bit i where byte i of w equals b: the high bit of each byte that is zero after the xor
  // (exact, no borrow between bytes), gathered into the low 8 bits by one multiplication.
  static unsigned Equal8(std::uint64_t w, BYTE b) {
    constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Fu;
    const std::uint64_t x = w ^ (0x0101010101010101u * b);
    const std::uint64_t zero = ~(((x & kLow7) + kLow7) | x) & ~kLow7;
    return static_cast<unsigned>(((zero >> 7) * 0x0102040810204080u) >> 56);
  }
  static void Masks(const BYTE* p, std::uint64_t* equals, std::uint64_t* crs) {
    std::uint64_t e = 0;
    std::uint64_t c = 0;
    for (unsigned i = 0; i < 8; ++i) {
      const std::uint64_t w = Load(p + 8 * i);
      e |= std::uint64_t{Equal8(w, kEquals)} << (8 * i);
      c |= std::uint64_t{Equal8(w, kCr)} << (8 * i);
    }
    *equals = e;
    *crs = c;
  }
  static bool AnySpecial(const BYTE* p) {
    std::uint64_t equals;
    std::uint64_t crs;
    Masks(p, &equals, &crs);
    return (equals | crs) != 0;
  }
  // Of the positions in which, those whose next byte is a digit or CR.
  static std::uint64_t TakesThree(const BYTE* p, std::uint64_t which) {
    std::uint64_t out = 0;
    for (std::uint64_t m = which; m != 0; m &= m - 1) {
      const unsigned i = Ctz(m);
      out |= std::uint64_t{kEscapes.takesThree[p[i + 1]]} << i;
    }
    return out;
  }
};

#if defined(__SSE2__)
struct SseScan {
  static __m128i Load(const BYTE* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  static std::uint64_t Bits(__m128i hits, unsigned i) {
    return std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(hits))} << (16 * i);
  }
  static void Masks(const BYTE* p, std::uint64_t* equals, std::uint64_t* crs) {
    const __m128i equal = _mm_set1_epi8(static_cast<char>(kEquals));
    const __m128i cr = _mm_set1_epi8(static_cast<char>(kCr));
    std::uint64_t e = 0;
    std::uint64_t c = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const __m128i v = Load(p + 16 * i);
      e |= Bits(_mm_cmpeq_epi8(v, equal), i);
      c |= Bits(_mm_cmpeq_epi8(v, cr), i);
    }
    *equals = e;
    *crs = c;
  }
  // Whether the 64 bytes at p hold an "=" or CR; one test for all of them.
  static bool AnySpecial(const BYTE* p) {
    const __m128i equal = _mm_set1_epi8(static_cast<char>(kEquals));
    const __m128i cr = _mm_set1_epi8(static_cast<char>(kCr));
    __m128i hits = _mm_setzero_si128();
    for (unsigned i = 0; i < 4; ++i) {
      const __m128i v = Load(p + 16 * i);
      hits = _mm_or_si128(hits, _mm_or_si128(_mm_cmpeq_epi8(v, equal), _mm_cmpeq_epi8(v, cr)));
    }
    return _mm_movemask_epi8(hits) != 0;
  }
  static std::uint64_t TakesThree(const BYTE* p, std::uint64_t which) {
    std::uint64_t out = 0;
    for (unsigned i = 0; i < 4; ++i) {
      const __m128i v = Load(p + 1 + 16 * i);
      // Unsigned "at most" as min(a, b) == a.
      const __m128i digit = _mm_sub_epi8(v, _mm_set1_epi8('0'));
      const __m128i letter = _mm_sub_epi8(_mm_or_si128(v, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
      const __m128i isDigit = _mm_cmpeq_epi8(_mm_min_epu8(digit, _mm_set1_epi8(9)), digit);
      const __m128i isLetter = _mm_cmpeq_epi8(_mm_min_epu8(letter, _mm_set1_epi8(5)), letter);
      const __m128i isCr = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(kCr)));
      out |= Bits(_mm_or_si128(_mm_or_si128(isDigit, isLetter), isCr), i);
    }
    return out & which;
  }
};
#endif

// Where the "=" of equals begin an escape when every one takes the next "=" only if it stands
// right behind it: within each run of "=" the first and every second one. Adding a run's first
// bit carries through the run, which marks the runs that begin on an even bit.
inline std::uint64_t StartsInRuns(std::uint64_t equals) {
  constexpr std::uint64_t kEven = 0x5555555555555555u;
  const std::uint64_t firsts = equals & ~(equals << 1);
  const std::uint64_t evenRuns = ((equals + (firsts & kEven)) ^ equals) & equals;
  return (evenRuns & kEven) | (equals & ~evenRuns & ~kEven);
}

// The same where an escape of three bytes may also take the "=" two behind it (next marks
// the "=" that would take the one right behind, far those that would take the one two
// behind). The "=" linked so, one to the next, form chains that cover runs of bytes of their
// own; in each chain the first "=" and every second one begin an escape. Whether an "=" is
// an even one of its chain is the parity of the "=" counted up to it against the same count
// at the chain's first, which the addition carries along the run.
inline std::uint64_t StartsInChains(std::uint64_t equals, std::uint64_t next, std::uint64_t far) {
  const std::uint64_t chains = next | far | ((next | far) << 1) | (far << 2);
  std::uint64_t parity = equals;
  for (unsigned shift = 1; shift < 64; shift *= 2) parity ^= parity << shift;
  const std::uint64_t firsts = chains & ~(chains << 1);
  const std::uint64_t odd = ((chains + (firsts & parity)) ^ chains) & chains;
  return (equals & ~chains) | (equals & chains & ~(parity ^ odd));
}

// A step reads 64 bytes, the two an escape at its end takes, and what CopyRun reads beyond.
constexpr std::ptrdiff_t kStep = 64;
constexpr std::ptrdiff_t kStepReach = 160;
// Output gathered on the stack before it is moved into the range, so that whole runs can be
// written without touching unread input or the bytes behind the final output.
constexpr std::ptrdiff_t kBlock = 1024;
constexpr std::size_t kMaxStarts = kBlock / 2 + kStep;
constexpr std::size_t kStageSize = kBlock + 4 * kStep;

// The bytes of [from, to) to the stage at s; s moves past them. The first piece is copied
// whatever the length, so that the usual run takes no branch: most runs of mail fit in 64
// bytes, and where escapes are dense most fit in 16.
template <std::ptrdiff_t kFirst>
inline void CopyRun(BYTE*& s, const BYTE* from, const BYTE* to) {
  const std::ptrdiff_t length = to - from;
  std::memcpy(s, from, kFirst);
  for (std::ptrdiff_t i = kFirst; i < length; i += 32) std::memcpy(s + i, from + i, 32);
  s += length;
}

// What a block found: where its escapes start, where it ends and how.
struct BlockPlan {
  // The escapes one after another, as offsets from the block's first byte (while the
  // escapes are sparse), and as a mask for each step of 64 bytes (always).
  std::uint16_t positions[kMaxStarts + 4];
  std::uint64_t steps[kBlock / kStep];
  std::size_t count = 0;
  unsigned stepCount = 0;
  const BYTE* limit = nullptr;
  bool ended = false;  // at a hard line break, at limit
};

template <class Scan>
class BlockDecoder {
 public:
  // Decodes up to kBlock bytes from in (end - in >= kStepReach). True when a hard line break
  // ended decoding; in and out then no longer matter. dense tells whether escapes were
  // dense in the block before, and then in this one.
  static bool Decode(const BYTE*& in, BYTE*& out, const BYTE* end, bool& dense) {
    const BYTE* const base = in;
    BlockPlan plan;
    // Where escapes are dense, the runs between them are short and a list of the escapes
    // costs more than it saves.
    const bool listed = !dense;
    if (listed) {
      Find<true>(base, end, plan);
    } else {
      Find<false>(base, end, plan);
    }
    dense = plan.count > kBlock / 16;
    if (out == base && !plan.ended && !Changes(base, plan)) {
      // Nothing has moved yet and every escape keeps its own text: nothing to write.
      in = plan.limit;
      out += plan.limit - base;
      return false;
    }
    alignas(16) BYTE stage[kStageSize];
    BYTE* s = stage;
    const BYTE* from = base;
    if (!listed) {
      for (unsigned k = 0; k < plan.stepCount; ++k) {
        const BYTE* step = base + k * kStep;
        for (std::uint64_t m = plan.steps[k]; m != 0; m &= m - 1) {
          Escape<16>(step + Ctz(m), s, from);
        }
      }
      if (from < plan.limit) CopyRun<16>(s, from, plan.limit);
    } else {
      for (std::size_t i = 0; i < plan.count; ++i) Escape<64>(base + plan.positions[i], s, from);
      if (from < plan.limit) CopyRun<64>(s, from, plan.limit);
    }
    // The output never overtakes the input: this lands below the first unread byte.
    std::memcpy(out, stage, static_cast<std::size_t>(s - stage));
    out += s - stage;
    in = plan.limit;
    if (plan.ended) {
      // A hard line break ends the payload; a byte follows it in the range.
      out[0] = kCr;
      out[1] = kLf;
      out += 2;
    }
    return plan.ended;
  }

 private:
  // The escapes of the block and where it ends. The steps lie 64 bytes apart, so that their
  // scans do not wait for one another; only the one or two bytes that an escape at the end
  // of a step takes from the next are handed on.
  template <bool kList>
  static void Find(const BYTE* base, const BYTE* end, BlockPlan& plan) {
    const BYTE* step = base;
    std::uint64_t carried = 0;
    for (;;) {
      std::uint64_t equals;
      std::uint64_t crs;
      Scan::Masks(step, &equals, &crs);
      equals &= ~carried;
      crs &= ~carried;
      std::uint64_t hard = 0;
      std::uint64_t starts = 0;
      carried = 0;
      if ((equals | crs) != 0) {
        starts = Starts(step, equals);
        // A CR that no escape takes as its first or second byte ends decoding.
        hard = crs & ~(starts << 1);
        for (std::uint64_t m = hard & (starts << 2); m != 0; m &= m - 1) {
          const unsigned i = Ctz(m);
          if (kEscapes.takesThree[step[i - 1]] != 0) hard &= ~(std::uint64_t{1} << i);
        }
        if (hard != 0) starts &= (hard & (~hard + 1)) - 1;
        const unsigned found = CountBits(starts);
        if constexpr (kList) {
          // Four slots are always written, so that the usual step of mail takes no branch
          // per "=" (the slots behind the count are overwritten later); the bit kept on top
          // makes the count of trailing zeros defined when no start is left.
          const auto at = static_cast<unsigned>(step - base);
          std::uint16_t* slot = plan.positions + plan.count;
          std::uint64_t left = starts;
          for (unsigned i = 0; i < found || i == 0; i += 4) {
            for (unsigned j = 0; j < 4; ++j) {
              slot[i + j] = static_cast<std::uint16_t>(at + Ctz(left | (std::uint64_t{1} << 63)));
              left &= left - 1;
            }
          }
        }
        plan.count += found;
        // An escape at byte 63 takes the next step's first byte, and its second when it takes
        // three; one at byte 62 takes the next step's first when it takes three.
        const std::uint64_t last = std::uint64_t{kEscapes.takesThree[step[64]]};
        const std::uint64_t beforeLast = std::uint64_t{kEscapes.takesThree[step[63]]};
        carried = (starts >> 63) != 0 ? 1 | (last << 1) : (starts >> 62) & beforeLast;
      }
      plan.steps[plan.stepCount++] = starts;
      if (hard != 0) {
        plan.limit = step + Ctz(hard);
        plan.ended = true;
        return;
      }
      step += kStep;
      if (step - base >= kBlock || end - step < kStepReach) {
        plan.limit = step + (carried & 1) + (carried >> 1);
        return;
      }
    }
  }

  // Whether an escape of the block writes anything but its own text.
  static bool Changes(const BYTE* base, const BlockPlan& plan) {
    std::uint32_t changes = 0;
    for (unsigned k = 0; k < plan.stepCount; ++k) {
      const BYTE* step = base + k * kStep;
      for (std::uint64_t m = plan.steps[k]; m != 0; m &= m - 1) changes |= EntryAt(step + Ctz(m));
    }
    return (changes & kChanges) != 0;
  }

  // The run up to the escape at escape and what the escape decodes to, to the stage at s.
  template <std::ptrdiff_t kFirst>
  static void Escape(const BYTE* escape, BYTE*& s, const BYTE*& from) {
    const std::uint32_t entry = EntryAt(escape);
    CopyRun<kFirst>(s, from, escape);
    std::uint32_t own;
    std::memcpy(&own, escape, sizeof own);
    const std::uint32_t bytes = (entry & kCopy) != 0 ? own : entry;
    std::memcpy(s, &bytes, sizeof bytes);
    s += (entry >> 16) & 3;
    from = escape + ((entry >> 18) & 3);
  }

  // The "=" of a step that begin an escape; its first byte begins one or is plain text.
  static std::uint64_t Starts(const BYTE* step, std::uint64_t equals) {
    // An "=" takes the next one when it stands right behind it, or two behind when the byte
    // between is a digit or CR. Without the second kind the runs of "=" tell it all.
    std::uint64_t far = equals & ~(equals >> 1) & (equals >> 2);
    if (far != 0) far = Scan::TakesThree(step, far);
    const std::uint64_t next = equals & (equals >> 1);
    if (far != 0) return StartsInChains(equals, next, far);
    if (next != 0) return StartsInRuns(equals);
    return equals;
  }
};

template <class Scan>
std::size_t DecodeWith(BYTE* first, BYTE* end) {
  if (first == nullptr || end == nullptr || first >= end) return 0;
  // Nothing moves until the first "=" or CR.
  const BYTE* in = first;
  while (end - in >= kStepReach && !Scan::AnySpecial(in)) in += kStep;
  BYTE* out = first + (in - first);
  bool dense = false;
  while (end - in >= kStepReach) {
    if (BlockDecoder<Scan>::Decode(in, out, end, dense)) {
      return static_cast<std::size_t>(out - first);
    }
  }
  return DecodeRest(first, in, out, end);
}

}  // namespace

std::size_t DecodePortable(BYTE* first, BYTE* end) {
#if defined(__SSE2__)
  return DecodeWith<SseScan>(first, end);
#else
  return DecodeWith<WordScan>(first, end);
#endif
}

std::size_t DecodeWordwise(BYTE* first, BYTE* end) {
  return DecodeWith<WordScan>(first, end);
}

}  // namespace tarnmail::qp
