// What the simulator shows: a progress bar while it runs (on a terminal) and a summary table.
#pragma once

#include <cstdio>

#include "sim_options.h"
#include "sim_run.h"

namespace sim {

// One line, redrawn in place.
void DrawProgress(std::FILE* out, const Report& report);
void EndProgress(std::FILE* out);
void PrintSummary(std::FILE* out, const Options& options, const Report& report);

}  // namespace sim
