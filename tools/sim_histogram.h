// The distribution of round trips, as a few rows of equal width that the summary draws as
// bars: easier to read than two percentiles.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace sim {

struct HistogramRow {
  std::uint32_t fromMs = 0;  // inclusive
  std::uint32_t toMs = 0;    // exclusive
  std::uint32_t count = 0;
  bool operator==(const HistogramRow&) const = default;
};

// Rows of a width of 1, 2 or 5 times a power of ten, the narrowest that covers every value in
// at most maxRows rows, starting at a multiple of the width; empty rows between filled ones
// are kept. No values, no rows.
std::vector<HistogramRow> LatencyHistogram(const std::vector<std::uint32_t>& valuesMs,
                                           std::size_t maxRows = 8);

// One text row per histogram row, the first headed by label: the range, a bar scaled to the
// fullest row, the count.
void PrintHistogram(std::FILE* out, const char* label, const std::vector<HistogramRow>& rows);

}  // namespace sim
