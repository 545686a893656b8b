// The run's summary as one JSON object, for scripts: the options it ran with, every count of
// the report, the round trips with their histogram, and whether the run was clean.
#pragma once

#include <string>

#include "sim_options.h"
#include "sim_run.h"

namespace sim {

std::string SummaryJson(const Options& options, const Report& report);

}  // namespace sim
