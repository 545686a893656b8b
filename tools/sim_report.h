// The summary table the simulator prints at the end of a run.
#pragma once

#include <cstdio>

#include "sim_options.h"
#include "sim_run.h"

namespace sim {

void PrintSummary(std::FILE* out, const Options& options, const Report& report);

}  // namespace sim
