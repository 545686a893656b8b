// The round-trip histogram: its rows and how they are drawn.
#include "sim_histogram.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace sim {

void PrintTo(const HistogramRow& row, std::ostream* os) {
  *os << "[" << row.fromMs << "," << row.toMs << "):" << row.count;
}

namespace {

using Rows = std::vector<HistogramRow>;

TEST(LatencyHistogram, TheNarrowestRoundWidthThatFitsTheRows) {
  struct Case {
    std::vector<std::uint32_t> values;
    std::size_t maxRows;
    Rows rows;
  };
  const Case cases[] = {
      {{}, 8, {}},
      {{7, 7, 7}, 8, {{7, 8, 3}}},
      // 0..9 in eight rows: width 1 needs ten, width 2 five.
      {{0, 9}, 8, {{0, 2, 1}, {2, 4, 0}, {4, 6, 0}, {6, 8, 0}, {8, 10, 1}}},
      // A typical run: fast answers, a few after a retry of 2000 ms; empty rows are kept.
      {{20, 30, 40, 2040, 4020},
       8,
       {{0, 1000, 3}, {1000, 2000, 0}, {2000, 3000, 1}, {3000, 4000, 0}, {4000, 5000, 1}}},
      // The rows start at a multiple of the width, not at the smallest value.
      {{1230, 1260, 1299}, 4, {{1220, 1240, 1}, {1240, 1260, 0}, {1260, 1280, 1}, {1280, 1300, 1}}},
      // The largest values do not overflow the last row's end.
      {{0xFFFFFFFFu}, 8, {{0xFFFFFFFFu, 0xFFFFFFFFu, 1}}},
      {{0, 0xFFFFFFFFu}, 2, {{0, 0xFFFFFFFFu, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.empty() ? 0 : c.values.back());
    EXPECT_EQ(LatencyHistogram(c.values, c.maxRows), c.rows);
  }
  // The default is eight rows at most.
  std::vector<std::uint32_t> many;
  for (std::uint32_t v = 0; v < 800; ++v) many.push_back(v);
  const Rows rows = LatencyHistogram(many);
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows.back(), (HistogramRow{700, 800, 100}));
}

TEST(PrintHistogram, BarsScaledToTheFullestRowAndAtLeastOneMarkWhenFilled) {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  PrintHistogram(out, "round trips", {{0, 500, 300}, {500, 1000, 0}, {1000, 1500, 1}});
  std::fclose(out);
  const std::string text(data, size);
  std::free(data);
  EXPECT_EQ(text,
            "  round trips                    0-500 ms ############################## 300\n"
            "                              500-1000 ms                                0\n"
            "                             1000-1500 ms #                              1\n");
}

}  // namespace
}  // namespace sim
