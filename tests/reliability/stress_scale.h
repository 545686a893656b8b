// How much load the stress and shutdown suites make: the full count in the plain build, a
// smaller one under a sanitizer, so that the suite stays quick there. TARNMAIL_STRESS_PERCENT
// (an integer percentage, e.g. 10 or 400) scales either.
#pragma once

#include <cstddef>
#include <cstdlib>

namespace tarnmail::reliability {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

inline std::size_t StressScale(std::size_t plain, std::size_t sanitized) {
  std::size_t count = kSanitized ? sanitized : plain;
  if (const char* percent = std::getenv("TARNMAIL_STRESS_PERCENT")) {
    const long p = std::strtol(percent, nullptr, 10);
    if (p > 0) count = count * static_cast<std::size_t>(p) / 100;
  }
  return count > 0 ? count : 1;
}

}  // namespace tarnmail::reliability
