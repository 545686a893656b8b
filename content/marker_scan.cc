#include "content/marker_scan.h"

#include <cstring>

#include "content/marker_scan_paths.h"

namespace tarnmail {
namespace scan {
namespace {

// Two passes of the C library's scans: one for the byte, one for a zero in front of it. Each
// byte is read at most twice, however many wanted bytes the text holds.
const char* SizedFallback(const char* p, const char* end, char wanted) {
  if (p >= end) return end;
  const void* hit = std::memchr(p, wanted, static_cast<std::size_t>(end - p));
  const char* stop = hit != nullptr ? static_cast<const char*>(hit) : end;
  const void* zero = std::memchr(p, 0, static_cast<std::size_t>(stop - p));
  return zero != nullptr ? static_cast<const char*>(zero) : stop;
}

const char* TerminatedFallback(const char* p, char wanted) {
  const char* hit = std::strchr(p, wanted);
  return hit != nullptr ? hit : p + std::strlen(p);
}

Scanner Choose() {
  if (HasAvx512()) return Avx512();
  if (HasAvx2()) return Avx2();
  return Fallback();
}

}  // namespace

Scanner Fallback() {
  return Scanner{SizedFallback, TerminatedFallback};
}

const Scanner& Chosen() {
  static const Scanner chosen = Choose();
  return chosen;
}

}  // namespace scan

const char* FindByteOrZero(const char* p, const char* end, char wanted) {
  return scan::Chosen().sized(p, end, wanted);
}

const char* FindByteOrZeroTerminated(const char* p, char wanted) {
  return scan::Chosen().terminated(p, wanted);
}

}  // namespace tarnmail
