// load_report.h: a load run's figures, as a short text for people and as JSON for scripts.
#pragma once

#include <string>

#include "load/load_config.h"

namespace t7::load {

std::string ReportText(const LoadResult& result);
std::string ReportJson(const LoadResult& result);

}  // namespace t7::load
