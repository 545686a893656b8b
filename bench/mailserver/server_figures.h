// The real-server figures, each beside the plain libetpan client's on the same server in the
// same run: printed as the benchmarks' table is, and added to the benchmarks' JSON.
#pragma once

#include <string>
#include <vector>

namespace bench_mail {

struct ServerFigure {
  std::string name;
  std::string unit;
  double value = 0;     // the device's
  double baseline = 0;  // the plain client's
  bool higherIsBetter = true;
  // The ratio is always "higher is better": value over baseline for a rate, baseline over
  // value for a latency.
  double Ratio() const;
};
using Figures = std::vector<ServerFigure>;

void PrintFigures(const Figures& figures);
// Replaces this bench's earlier figures in the JSON file at path (an array of figures).
void AddFigures(const std::string& path, const Figures& figures);

}  // namespace bench_mail
