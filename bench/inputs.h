// Inputs the benchmarks share, made once with a fixed seed so every run measures the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tarnmail::bench {

inline constexpr std::size_t kMiB = 1024 * 1024;

// Quoted-printable text of about size bytes, in lines of at most 76 characters that end with
// soft line breaks only (no CR outside "=\r\n"). escapePercent of the decoded bytes are
// written as escapes; none of them is 0x00, 0x0A or 0x0D, so every decoder agrees.
//   mail-like: words and punctuation with a few 8-bit letters, escapePercent 2
//   binary-heavy: arbitrary bytes, escapePercent 28
std::vector<std::uint8_t> MailLikeQuotedPrintable(std::size_t size);
std::vector<std::uint8_t> BinaryHeavyQuotedPrintable(std::size_t size);
// The share of decoded bytes that came from an escape, in percent.
double EscapePercent(const std::vector<std::uint8_t>& encoded);

// Mail-like 8-bit text of size bytes (a rare '#' included) ending with start marker, a short
// payload and end marker, then a zero byte (not counted in size).
std::vector<std::uint8_t> FramedText(std::size_t size);
// The same as UTF-16 code units, size bytes in all, then a zero unit.
std::vector<char16_t> FramedTextWide(std::size_t size);

}  // namespace tarnmail::bench
