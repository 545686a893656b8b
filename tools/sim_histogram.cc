/*
 * Groups latencies into rows of one round width and draws them as text bars. The rows are
 * contiguous and ascending, which lets a value find its row by a single division.
 */
#include "sim_histogram.h"

#include <algorithm>
#include <string>

namespace sim {

std::vector<HistogramRow> LatencyHistogram(const std::vector<std::uint32_t>& valuesMs,
                                           std::size_t maxRows) {
  if (valuesMs.empty() || maxRows == 0) return {};
  const auto [low, high] = std::minmax_element(valuesMs.begin(), valuesMs.end());
  std::uint64_t width = 1;
  // Tries 1, 2, 5, 10, 20, 50 and so on. It ends because a width above the highest value needs one
  // row, and maxRows is at least 1 here.
  for (std::uint64_t scale = 1;; scale *= 10) {
    bool found = false;
    for (std::uint64_t step : {1, 2, 5}) {
      width = step * scale;
      // Counts the multiples of width touched, not the span. For 95 to 310 and 8 rows, width 20
      // needs 15 - 4 + 1 = 12, width 50 needs 6 - 1 + 1 = 6 and is taken, starting at 50.
      if (*high / width - *low / width + 1 <= maxRows) {
        found = true;
        break;
      }
    }
    if (found) break;
  }
  const std::uint64_t start = *low / width * width;
  const std::size_t rows = static_cast<std::size_t>(*high / width - *low / width + 1);
  std::vector<HistogramRow> histogram(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::uint64_t from = start + i * width;
    histogram[i].fromMs = static_cast<std::uint32_t>(from);
    // Computed in 64 bits and capped, as the last row's end can pass the 32-bit range.
    histogram[i].toMs = static_cast<std::uint32_t>(std::min<std::uint64_t>(from + width, ~0u));
  }
  for (std::uint32_t value : valuesMs) ++histogram[(value - start) / width].count;
  return histogram;
}

void PrintHistogram(std::FILE* out, const char* label, const std::vector<HistogramRow>& rows) {
  constexpr std::uint32_t kBar = 30;
  std::uint32_t fullest = 0;
  for (const HistogramRow& row : rows) fullest = std::max(fullest, row.count);
  for (const HistogramRow& row : rows) {
    // Any filled row shows at least one mark, so a rare slow answer is not lost to rounding.
    std::uint32_t marks = fullest == 0 ? 0 : row.count * kBar / fullest;
    if (row.count > 0 && marks == 0) marks = 1;
    char range[32];
    std::snprintf(range, sizeof(range), "%u-%u ms", row.fromMs, row.toMs);
    std::fprintf(out, "  %-22s %16s %-30s %u\n", &row == &rows.front() ? label : "", range,
                 std::string(marks, '#').c_str(), row.count);
  }
}

}  // namespace sim
