#include "server_figures.h"

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace bench_mail {
namespace {

constexpr char kBench[] = "mailserver/device_to_device";
constexpr char kBaseline[] = "plain libetpan client, same server, same run";

}  // namespace

double ServerFigure::Ratio() const {
  const double over = higherIsBetter ? baseline : value;
  const double under = higherIsBetter ? value : baseline;
  return over > 0 ? under / over : 0.0;
}

void PrintFigures(const Figures& figures) {
  std::printf("\n%-58s %12s %-6s %12s %8s\n", "figure", "value", "unit", "baseline", "ratio");
  for (const ServerFigure& f : figures) {
    std::printf("%-58s %12.1f %-6s %12.1f %8.3f  (baseline: %s)\n", f.name.c_str(), f.value,
                f.unit.c_str(), f.baseline, f.Ratio(), kBaseline);
  }
}

void AddFigures(const std::string& path, const Figures& figures) {
  using Json = nlohmann::json;
  std::ostringstream text;
  text << std::ifstream(path, std::ios::binary).rdbuf();
  Json all = Json::parse(text.str(), nullptr, false);
  if (!all.is_array()) all = Json::array();
  Json kept = Json::array();
  for (const Json& figure : all) {
    if (figure.value("bench", "") != kBench) kept.push_back(figure);
  }
  for (const ServerFigure& f : figures) {
    kept.push_back({{"name", f.name},
                    {"value", f.value},
                    {"unit", f.unit},
                    {"baseline", kBaseline},
                    {"baseline_value", f.baseline},
                    {"ratio", f.Ratio()},
                    {"target", "report"},
                    {"verdict", "-"},
                    {"bench", kBench}});
  }
  std::ofstream(path) << kept.dump(1) << "\n";
}

}  // namespace bench_mail
