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

// The lowest of eight folded vectors, which has a zero byte where any of them has a hit.
TARNMAIL_AVX2_TARGET inline __m256i Lowest(const __m256i f[8]) {
  const __m256i low = _mm256_min_epu8(_mm256_min_epu8(f[0], f[1]), _mm256_min_epu8(f[2], f[3]));
  const __m256i high = _mm256_min_epu8(_mm256_min_epu8(f[4], f[5]), _mm256_min_epu8(f[6], f[7]));
  return _mm256_min_epu8(low, high);
}

// Eight vectors at p folded into f; the lowest of them. The aligned form's loads are those of
// a terminated scan, which the sanitizers must not see.
TARNMAIL_AVX2_TARGET inline __m256i FoldEight(const char* p, __m256i w, __m256i f[8]) {
  for (int i = 0; i < 8; ++i) {
    f[i] = Fold(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * i)), w);
  }
  return Lowest(f);
}

TARNMAIL_NO_SANITIZE TARNMAIL_AVX2_TARGET inline __m256i FoldEightAligned(const char* p, __m256i w,
                                                                          __m256i f[8]) {
  for (int i = 0; i < 8; ++i) {
    f[i] = Fold(_mm256_load_si256(reinterpret_cast<const __m256i*>(p + 32 * i)), w);
  }
  return Lowest(f);
}

// The first hit among eight folded vectors at p, one of which holds one.
TARNMAIL_AVX2_TARGET inline const char* FirstOfEight(const char* p, const __m256i f[8]) {
  for (int i = 0; i < 6; i += 2) {
    const std::uint64_t hits = (std::uint64_t{Zeros(f[i + 1])} << 32) | Zeros(f[i]);
    if (hits != 0) return p + 32 * i + __builtin_ctzll(hits);
  }
  const std::uint64_t hits = (std::uint64_t{Zeros(f[7])} << 32) | Zeros(f[6]);
  return p + 192 + __builtin_ctzll(hits);
}

TARNMAIL_AVX2_TARGET const char* SizedAvx2(const char* p, const char* end, char wanted) {
  const char* const first = p;
  const __m256i w = _mm256_set1_epi8(wanted);
  for (std::size_t steps = static_cast<std::size_t>(end - p) / 256; steps != 0; --steps) {
    __m256i f[8];
    if (Zeros(FoldEight(p, w, f)) != 0) return FirstOfEight(p, f);
    p += 256;
  }
  while (end - p >= 32) {
    const std::uint32_t hits =
        Zeros(Fold(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), w));
    if (hits != 0) return p + __builtin_ctz(hits);
    p += 32;
  }
  if (p == end) return end;
  if (end - first >= 32) {
    // The last 32 bytes of the range: those in front of p were scanned and hold no hit.
    const char* q = end - 32;
    const std::uint32_t hits =
        Zeros(Fold(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)), w));
    return hits != 0 ? q + __builtin_ctz(hits) : end;
  }
  while (p < end && *p != wanted && *p != 0) ++p;
  return p;
}

TARNMAIL_NO_SANITIZE TARNMAIL_AVX2_TARGET const char* TerminatedAvx2(const char* p, char wanted) {
  const __m256i w = _mm256_set1_epi8(wanted);
  // The block that holds p, without the bytes in front of p.
  const char* block = AlignDown<32>(p);
  std::uint32_t hits =
      Zeros(Fold(_mm256_load_si256(reinterpret_cast<const __m256i*>(block)), w)) >> (p - block);
  if (hits != 0) return p + __builtin_ctz(hits);
  // Single blocks up to a 256-byte boundary, then eight at a time.
  for (block += 32; !Aligned<256>(block); block += 32) {
    hits = Zeros(Fold(_mm256_load_si256(reinterpret_cast<const __m256i*>(block)), w));
    if (hits != 0) return block + __builtin_ctz(hits);
  }
  for (;; block += 256) {
    __m256i f[8];
    if (Zeros(FoldEightAligned(block, w, f)) != 0) return FirstOfEight(block, f);
  }
}

// ---- AVX-512 ----

TARNMAIL_AVX512_TARGET inline __m512i Fold(__m512i v, __m512i wanted) {
  return _mm512_min_epu8(v, _mm512_xor_si512(v, wanted));
}

TARNMAIL_AVX512_TARGET inline std::uint64_t Zeros(__m512i folded) {
  return _mm512_testn_epi8_mask(folded, folded);
}

TARNMAIL_AVX512_TARGET inline __m512i Lowest(const __m512i f[8]) {
  const __m512i low = _mm512_min_epu8(_mm512_min_epu8(f[0], f[1]), _mm512_min_epu8(f[2], f[3]));
  const __m512i high = _mm512_min_epu8(_mm512_min_epu8(f[4], f[5]), _mm512_min_epu8(f[6], f[7]));
  return _mm512_min_epu8(low, high);
}

TARNMAIL_AVX512_TARGET inline __m512i FoldEight(const char* p, __m512i w, __m512i f[8]) {
  for (int i = 0; i < 8; ++i) f[i] = Fold(_mm512_loadu_si512(p + 64 * i), w);
  return Lowest(f);
}

TARNMAIL_NO_SANITIZE TARNMAIL_AVX512_TARGET inline __m512i FoldEightAligned(const char* p,
                                                                            __m512i w,
                                                                            __m512i f[8]) {
  for (int i = 0; i < 8; ++i) f[i] = Fold(_mm512_load_si512(p + 64 * i), w);
  return Lowest(f);
}

TARNMAIL_AVX512_TARGET inline const char* FirstOfEight(const char* p, const __m512i f[8]) {
  for (int i = 0; i < 7; ++i) {
    const std::uint64_t hits = Zeros(f[i]);
    if (hits != 0) return p + 64 * i + __builtin_ctzll(hits);
  }
  return p + 448 + __builtin_ctzll(Zeros(f[7]));
}

TARNMAIL_AVX512_TARGET const char* SizedAvx512(const char* p, const char* end, char wanted) {
  const __m512i w = _mm512_set1_epi8(wanted);
  for (std::size_t steps = static_cast<std::size_t>(end - p) / 512; steps != 0; --steps) {
    __m512i f[8];
    if (Zeros(FoldEight(p, w, f)) != 0) return FirstOfEight(p, f);
    p += 512;
  }
  while (end - p >= 64) {
    const std::uint64_t hits = Zeros(Fold(_mm512_loadu_si512(p), w));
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
  std::uint64_t hits = Zeros(Fold(_mm512_load_si512(block), w)) >> (p - block);
  if (hits != 0) return p + __builtin_ctzll(hits);
  for (block += 64; !Aligned<512>(block); block += 64) {
    hits = Zeros(Fold(_mm512_load_si512(block), w));
    if (hits != 0) return block + __builtin_ctzll(hits);
  }
  for (;; block += 512) {
    __m512i f[8];
    if (Zeros(FoldEightAligned(block, w, f)) != 0) return FirstOfEight(block, f);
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
