// The quoted-printable decoder for CPUs with AVX-512 VBMI2: 64 bytes a step, in place. Every
// position of a step is classified at once as if an "=" stood there (what its next two bytes
// make of it); the "=" that really start an escape are found from those classes, the bytes
// the escapes drop are removed with one compress, and the rest is stored below the input.
// Only this file is compiled for those instructions, and only called when the CPU has them.
#include <cstdint>

#include "content/quoted_printable_paths.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TARNMAIL_QP_AVX512 1
#endif

namespace tarnmail::qp {

#if defined(TARNMAIL_QP_AVX512)
namespace {

#define TARNMAIL_AVX512_TARGET \
  __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))

constexpr BYTE kCr = 0x0D;
constexpr BYTE kLf = 0x0A;

// The value of a hexadecimal digit for the bytes below 0x80, 16 for any other.
struct HexDigits {
  alignas(64) BYTE value[128];
  constexpr HexDigits() : value() {
    for (int i = 0; i < 128; ++i) value[i] = 16;
    for (int i = 0; i < 10; ++i) value['0' + i] = static_cast<BYTE>(i);
    for (int i = 0; i < 6; ++i) {
      value['A' + i] = static_cast<BYTE>(10 + i);
      value['a' + i] = static_cast<BYTE>(10 + i);
    }
  }
};
constexpr HexDigits kDigits;

// The escapes that really start at the "=" of equals, where longer marks those that take
// three bytes if they start. An escape takes at most one other "=": the one right behind it,
// or the one two behind when it is longer and the byte between is not "=". So in the order
// of the "=" (pext packs them together), each one that would take the next is followed, when
// it starts, by one that does not: within a run of such ones the escapes start at the first
// and every second one, the "=" right after the run starts when the run's length is even,
// and every other "=" starts. Adding a run's first bit carries through the run and sets the
// bit behind it, which marks the run and that "=" at once.
TARNMAIL_AVX512_TARGET std::uint64_t Starts(std::uint64_t equals, std::uint64_t longer) {
  const std::uint64_t takesNext = equals & ((equals >> 1) | (longer & (equals >> 2)));
  if (takesNext == 0) return equals;
  constexpr std::uint64_t kEven = 0x5555555555555555u;
  const std::uint64_t runs = _pext_u64(takesNext, equals);
  const std::uint64_t firsts = runs & ~(runs << 1);
  const std::uint64_t evenRuns = (runs + (firsts & kEven)) ^ runs;
  const std::uint64_t oddRuns = (runs + (firsts & ~kEven)) ^ runs;
  const std::uint64_t starts = (evenRuns & kEven) | (oddRuns & ~kEven) | ~(evenRuns | oddRuns);
  return _pdep_u64(starts, equals);
}

}  // namespace

bool HasAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
         __builtin_cpu_supports("bmi2");
}

TARNMAIL_AVX512_TARGET std::size_t DecodeAvx512(BYTE* first, BYTE* end) {
  if (first == nullptr || end == nullptr || first >= end) return 0;
  const __m512i lowDigits = _mm512_load_si512(kDigits.value);
  const __m512i highDigits = _mm512_load_si512(kDigits.value + 64);
  const __m512i sixteen = _mm512_set1_epi8(16);
  const BYTE* in = first;
  BYTE* out = first;
  // Each step reads 66 bytes: its 64 and the two an escape at its end may take.
  while (end - in >= 66) {
    const __m512i v = _mm512_loadu_si512(in);
    const std::uint64_t equals = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('='));
    const std::uint64_t crs = _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8(kCr));
    if ((equals | crs) == 0) {
      if (out != in) _mm512_storeu_si512(out, v);
      in += 64;
      out += 64;
      continue;
    }
    // Bit i of each class is about the two bytes behind position i: c1 in v1, c2 in v2.
    const __m512i v1 = _mm512_loadu_si512(in + 1);
    const __m512i v2 = _mm512_loadu_si512(in + 2);
    const __m512i h1 = _mm512_permutex2var_epi8(lowDigits, v1, highDigits);
    const __m512i h2 = _mm512_permutex2var_epi8(lowDigits, v2, highDigits);
    const std::uint64_t hex1 = _mm512_cmplt_epu8_mask(h1, sixteen) & ~_mm512_movepi8_mask(v1);
    const std::uint64_t hex2 = _mm512_cmplt_epu8_mask(h2, sixteen) & ~_mm512_movepi8_mask(v2);
    const std::uint64_t cr1 = _mm512_cmpeq_epi8_mask(v1, _mm512_set1_epi8(kCr));
    const std::uint64_t lf1 = _mm512_cmpeq_epi8_mask(v1, _mm512_set1_epi8(kLf));
    const std::uint64_t lf2 = _mm512_cmpeq_epi8_mask(v2, _mm512_set1_epi8(kLf));
    // "=" LF and "=" with any byte but a digit or CR take two bytes; the others three. Those
    // kept as their own text (a value of 0, a c2 that is no digit or LF) drop nothing.
    const std::uint64_t shortSoft = lf1;
    const std::uint64_t longer = hex1 | cr1;
    const std::uint64_t longSoft = cr1 & lf2;
    const std::uint64_t valued = longer & (hex2 | lf2) & ~longSoft;
    // The digits among c1 and c2: both, c1 alone before LF, c2 alone behind CR.
    const __m512i a = _mm512_maskz_mov_epi8(hex1, h1);
    const __m512i b = _mm512_maskz_mov_epi8(hex2, h2);
    const __m512i value =
        _mm512_mask_mov_epi8(a, hex2, _mm512_or_si512(_mm512_slli_epi16(a, 4), b));
    const std::uint64_t zero = _mm512_cmpeq_epi8_mask(value, _mm512_setzero_si512());
    const std::uint64_t lineFeed = _mm512_cmpeq_epi8_mask(value, _mm512_set1_epi8(kLf));
    const std::uint64_t carriage = _mm512_cmpeq_epi8_mask(value, _mm512_set1_epi8(kCr));

    std::uint64_t starts = Starts(equals, longer);
    // An escape that runs past these 64 bytes is left to the next step.
    unsigned stop = 64;
    if ((starts >> 63) != 0) {
      stop = 63;
    } else if (((starts & longer) >> 62) != 0) {
      stop = 62;
    }
    // A CR that no escape takes is a hard line break: it ends decoding.
    const std::uint64_t taken = (starts << 1) | ((starts & longer) << 2);
    const std::uint64_t hard = crs & ~taken;
    bool ended = false;
    if (hard != 0 && static_cast<unsigned>(__builtin_ctzll(hard)) < stop) {
      stop = static_cast<unsigned>(__builtin_ctzll(hard));
      ended = true;
    }
    const std::uint64_t inside = stop == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << stop) - 1;
    starts &= inside;

    const std::uint64_t ordinary = starts & valued & ~(zero | lineFeed | carriage);
    const std::uint64_t backslash = starts & valued & lineFeed;
    const std::uint64_t gone = starts & valued & carriage;
    const std::uint64_t drop0 = starts & (gone | longSoft | shortSoft);
    const std::uint64_t drop1 = starts & (ordinary | gone | longSoft | shortSoft);
    const std::uint64_t drop2 = starts & (ordinary | backslash | gone | longSoft);
    const std::uint64_t keep = ~(drop0 | (drop1 << 1) | (drop2 << 2)) & inside;

    __m512i bytes = _mm512_mask_mov_epi8(v, ordinary, value);
    bytes = _mm512_mask_mov_epi8(bytes, backslash, _mm512_set1_epi8('\\'));
    bytes = _mm512_mask_mov_epi8(bytes, backslash << 1, _mm512_set1_epi8('n'));
    const unsigned count = static_cast<unsigned>(__builtin_popcountll(keep));
    // Escapes kept as their own text before anything has moved change nothing, and the next
    // step, reading within the 64 bytes of a masked store, would wait for it.
    if (out != in || keep != inside || (ordinary | backslash) != 0) {
      const __m512i packed = _mm512_maskz_compress_epi8(keep, bytes);
      _mm512_mask_storeu_epi8(out, _bzhi_u64(~std::uint64_t{0}, count), packed);
    }
    out += count;
    in += stop;
    if (ended) {
      // At least one byte follows the CR in the range.
      out[0] = kCr;
      out[1] = kLf;
      out += 2;
      return static_cast<std::size_t>(out - first);
    }
  }
  return DecodeRest(first, in, out, end);
}

#else

bool HasAvx512() {
  return false;
}

std::size_t DecodeAvx512(BYTE* first, BYTE* end) {
  return DecodePortable(first, end);
}

#endif

}  // namespace tarnmail::qp
