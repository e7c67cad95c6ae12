// connect_options.h: what `t7 connect` is asked to do, as its command line gives it; each part
// of the bridge reads the options of its own job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace t7::cli {

inline constexpr double DEFAULT_LINGER_S = 2;

struct ConnectOptions {
  std::string target;
  std::string dbPath;
  std::optional<std::uint32_t> initFlags;
  std::string logPath;
  bool verbose = false;
  bool hex = false;
  bool raw = false;
  std::uint16_t token = 1;
  double lingerSeconds = DEFAULT_LINGER_S;
  std::optional<double> connectTimeout;
  bool json = false;
  double intervalSeconds = 0;
  std::string capturePath;
};

}  // namespace t7::cli
