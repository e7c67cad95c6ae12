// load_run.h: a whole load run: the limits checked and raised, the links spread over threads
// and source addresses, the phases (set up, send, drain, close) and the figures merged.
#pragma once

#include <string>

#include "load/load_config.h"

namespace t7::load {

// RunLoad: false (and error set, one line) when the machine's limits do not allow the run;
// otherwise true, with the figures in result (the run itself may still have failed: Clean()).
bool RunLoad(const LoadConfig& config, LoadResult* result, std::string* error);

// SourcesNeeded: source addresses for `links` links when each takes `portsPerSource` ports.
std::size_t SourcesNeeded(std::size_t links, std::size_t portsPerSource);

}  // namespace t7::load
