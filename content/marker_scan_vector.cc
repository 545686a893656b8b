// The scan for a byte or zero in AVX2 (32 bytes a vector) and AVX-512 (64). A vector is
// folded to min(v, v ^ wanted), which is zero exactly where v is wanted or zero, so eight
// vectors are tested with seven more minimums and one test. Only these functions are compiled
// for those instructions, and only called when the CPU has them.
//
// The terminated scans do not know where the text ends, so they read whole aligned blocks: a
// block of 32, 64, 256 or 512 bytes on its alignment never straddles a page, so a block that
// holds a byte of the text is as readable as that byte, even where it reaches past the
// terminator (the bytes behind it are only compared, never used). The sanitizers would report
// those bytes as read outside the buffer, so they do not instrument these functions.
#include <cstdint>

#include "content/marker_scan_paths.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define TARNMAIL_SCAN_VECTOR 1
#endif

namespace tarnmail::scan {

#if defined(TARNMAIL_SCAN_VECTOR)
namespace {

#define TARNMAIL_AVX2_TARGET __attribute__((target("avx2,bmi")))
#define TARNMAIL_AVX512_TARGET __attribute__((target("avx512f,avx512bw,bmi,bmi2")))
#define TARNMAIL_NO_SANITIZE __attribute__((no_sanitize("address", "thread")))

template <std::uintptr_t kAlign>
const char* AlignDown(const char* p) {
  return reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(p) & ~(kAlign - 1));
}

template <std::uintptr_t kAlign>
bool Aligned(const char* p) {
  return (reinterpret_cast<std::uintptr_t>(p) & (kAlign - 1)) == 0;
}

// ---- AVX2 ----

TARNMAIL_AVX2_TARGET inline __m256i Fold(__m256i v, __m256i wanted) {
  return _mm256_min_epu8(v, _mm256_xor_si256(v, wanted));
}

TARNMAIL_AVX2_TARGET inline std::uint32_t Zeros(__m256i folded) {
  return static_cast<std::uint32_t>(
      _mm256_movemask_epi8(_mm256_cmpeq_epi8(folded, _mm256_setzero_si256())));
}

TARNMAIL_AVX2_TARGET inline __m256i Load(const char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// The loads of a terminated scan, which the sanitizers must not see.
TARNMAIL_NO_SANITIZE TARNMAIL_AVX2_TARGET inline __m256i LoadAligned(const char* p) {
  return _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
}

// The lowest of the eight folded vectors at p, which has a zero byte where any of them has a
// hit. Each value is named, so that all of them stay in registers.
TARNMAIL_AVX2_TARGET inline __m256i LowestOfEight(const char* p, __m256i w) {
  const __m256i a = _mm256_min_epu8(Fold(Load(p), w), Fold(Load(p + 32), w));
  const __m256i b = _mm256_min_epu8(Fold(Load(p + 64), w), Fold(Load(p + 96), w));
  const __m256i c = _mm256_min_epu8(Fold(Load(p + 128), w), Fold(Load(p + 160), w));
  const __m256i d = _mm256_min_epu8(Fold(Load(p + 192), w), Fold(Load(p + 224), w));
  return _mm256_min_epu8(_mm256_min_epu8(a, b), _mm256_min_epu8(c, d));
}

TARNMAIL_NO_SANITIZE TARNMAIL_AVX2_TARGET inline __m256i LowestOfEightAligned(const char* p,
                                                                              __m256i w) {
  const __m256i a = _mm256_min_epu8(Fold(LoadAligned(p), w), Fold(LoadAligned(p + 32), w));
  const __m256i b = _mm256_min_epu8(Fold(LoadAligned(p + 64), w), Fold(LoadAligned(p + 96), w));
  const __m256i c = _mm256_min_epu8(Fold(LoadAligned(p + 128), w), Fold(LoadAligned(p + 160), w));
  const __m256i d = _mm256_min_epu8(Fold(LoadAligned(p + 192), w), Fold(LoadAligned(p + 224), w));
  return _mm256_min_epu8(_mm256_min_epu8(a, b), _mm256_min_epu8(c, d));
}

// The first hit from p on, in a block of eight vectors known to hold one; the aligned form for
// the terminated scan.
TARNMAIL_NO_SANITIZE TARNMAIL_AVX2_TARGET inline const char* FirstHitAligned(const char* p,
                                                                             __m256i w) {
  for (;; p += 32) {
    const std::uint32_t hits = Zeros(Fold(LoadAligned(p), w));
    if (hits != 0) return p + __builtin_ctz(hits);
  }
}

TARNMAIL_AVX2_TARGET inline const char* FirstHit(const char* p, __m256i w) {
  for (;; p += 32) {
    const std::uint32_t hits = Zeros(Fold(Load(p), w));
    if (hits != 0) return p + __builtin_ctz(hits);
  }
}

TARNMAIL_AVX2_TARGET const char* SizedAvx2(const char* p, const char* end, char wanted) {
  const char* const first = p;
  const __m256i w = _mm256_set1_epi8(wanted);
  for (std::size_t steps = static_cast<std::size_t>(end - p) / 256; steps != 0; --steps) {
    if (Zeros(LowestOfEight(p, w)) != 0) return FirstHit(p, w);
    p += 256;
  }
  while (end - p >= 32) {
    const std::uint32_t hits = Zeros(Fold(Load(p), w));
    if (hits != 0) return p + __builtin_ctz(hits);
    p += 32;
  }
  if (p == end) return end;
  if (end - first >= 32) {
    // The last 32 bytes of the range: those in front of p were scanned and hold no hit.
    const char* q = end - 32;
    const std::uint32_t hits = Zeros(Fold(Load(q), w));
    return hits != 0 ? q + __builtin_ctz(hits) : end;
  }
  while (p < end && *p != wanted && *p != 0) ++p;
  return p;
}

TARNMAIL_NO_SANITIZE TARNMAIL_AVX2_TARGET const char* TerminatedAvx2(const char* p, char wanted) {
  const __m256i w = _mm256_set1_epi8(wanted);
  // The block that holds p, without the bytes in front of p.
  const char* block = AlignDown<32>(p);
  std::uint32_t hits = Zeros(Fold(LoadAligned(block), w)) >> (p - block);
  if (hits != 0) return p + __builtin_ctz(hits);
  // Single blocks up to a 256-byte boundary, then eight at a time.
  for (block += 32; !Aligned<256>(block); block += 32) {
    hits = Zeros(Fold(LoadAligned(block), w));
    if (hits != 0) return block + __builtin_ctz(hits);
  }
  for (;; block += 256) {
    if (Zeros(LowestOfEightAligned(block, w)) != 0) return FirstHitAligned(block, w);
  }
}

// ---- AVX-512 ----

TARNMAIL_AVX512_TARGET inline __m512i Fold(__m512i v, __m512i wanted) {
  return _mm512_min_epu8(v, _mm512_xor_si512(v, wanted));
}

TARNMAIL_AVX512_TARGET inline std::uint64_t Zeros(__m512i folded) {
  return _mm512_testn_epi8_mask(folded, folded);
}

TARNMAIL_AVX512_TARGET inline __m512i Load512(const char* p) {
  return _mm512_loadu_si512(p);
}

TARNMAIL_NO_SANITIZE TARNMAIL_AVX512_TARGET inline __m512i LoadAligned512(const char* p) {
  return _mm512_load_si512(p);
}

TARNMAIL_AVX512_TARGET inline __m512i LowestOfEight(const char* p, __m512i w) {
  const __m512i a = _mm512_min_epu8(Fold(Load512(p), w), Fold(Load512(p + 64), w));
  const __m512i b = _mm512_min_epu8(Fold(Load512(p + 128), w), Fold(Load512(p + 192), w));
  const __m512i c = _mm512_min_epu8(Fold(Load512(p + 256), w), Fold(Load512(p + 320), w));
  const __m512i d = _mm512_min_epu8(Fold(Load512(p + 384), w), Fold(Load512(p + 448), w));
  return _mm512_min_epu8(_mm512_min_epu8(a, b), _mm512_min_epu8(c, d));
}

TARNMAIL_NO_SANITIZE TARNMAIL_AVX512_TARGET inline __m512i LowestOfEightAligned(const char* p,
                                                                                __m512i w) {
  const __m512i a = _mm512_min_epu8(Fold(LoadAligned512(p), w), Fold(LoadAligned512(p + 64), w));
  const __m512i b =
      _mm512_min_epu8(Fold(LoadAligned512(p + 128), w), Fold(LoadAligned512(p + 192), w));
  const __m512i c =
      _mm512_min_epu8(Fold(LoadAligned512(p + 256), w), Fold(LoadAligned512(p + 320), w));
  const __m512i d =
      _mm512_min_epu8(Fold(LoadAligned512(p + 384), w), Fold(LoadAligned512(p + 448), w));
  return _mm512_min_epu8(_mm512_min_epu8(a, b), _mm512_min_epu8(c, d));
}

TARNMAIL_NO_SANITIZE TARNMAIL_AVX512_TARGET inline const char* FirstHitAligned(const char* p,
                                                                               __m512i w) {
  for (;; p += 64) {
    const std::uint64_t hits = Zeros(Fold(LoadAligned512(p), w));
    if (hits != 0) return p + __builtin_ctzll(hits);
  }
}

TARNMAIL_AVX512_TARGET inline const char* FirstHit(const char* p, __m512i w) {
  for (;; p += 64) {
    const std::uint64_t hits = Zeros(Fold(Load512(p), w));
    if (hits != 0) return p + __builtin_ctzll(hits);
  }
}

TARNMAIL_AVX512_TARGET const char* SizedAvx512(const char* p, const char* end, char wanted) {
  const __m512i w = _mm512_set1_epi8(wanted);
  for (std::size_t steps = static_cast<std::size_t>(end - p) / 512; steps != 0; --steps) {
    if (Zeros(LowestOfEight(p, w)) != 0) return FirstHit(p, w);
    p += 512;
  }
  while (end - p >= 64) {
    const std::uint64_t hits = Zeros(Fold(Load512(p), w));
    if (hits != 0) return p + __builtin_ctzll(hits);
    p += 64;
  }
  if (p >= end) return end;
  // The rest in one masked load, which reads nothing outside the range. The bytes it leaves
  // out load as zero, so the first of them, at end, is a hit: the scan stops there at the
  // latest.
  const std::uint64_t inside = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(end - p));
  return p + __builtin_ctzll(Zeros(Fold(_mm512_maskz_loadu_epi8(inside, p), w)));
}

TARNMAIL_NO_SANITIZE TARNMAIL_AVX512_TARGET const char* TerminatedAvx512(const char* p,
                                                                         char wanted) {
  const __m512i w = _mm512_set1_epi8(wanted);
  const char* block = AlignDown<64>(p);
  std::uint64_t hits = Zeros(Fold(LoadAligned512(block), w)) >> (p - block);
  if (hits != 0) return p + __builtin_ctzll(hits);
  for (block += 64; !Aligned<512>(block); block += 64) {
    hits = Zeros(Fold(LoadAligned512(block), w));
    if (hits != 0) return block + __builtin_ctzll(hits);
  }
  for (;; block += 512) {
    if (Zeros(LowestOfEightAligned(block, w)) != 0) return FirstHitAligned(block, w);
  }
}

}  // namespace

bool HasAvx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi");
}

Scanner Avx2() {
  return Scanner{SizedAvx2, TerminatedAvx2};
}

bool HasAvx512() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
         __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
}

Scanner Avx512() {
  return Scanner{SizedAvx512, TerminatedAvx512};
}

#else

bool HasAvx2() {
  return false;
}
Scanner Avx2() {
  return Fallback();
}
bool HasAvx512() {
  return false;
}
Scanner Avx512() {
  return Fallback();
}

#endif

}  // namespace tarnmail::scan
