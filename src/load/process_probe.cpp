#include "load/process_probe.h"

#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace t7::load {
namespace {

// Fields after the name's closing parenthesis: state is the first (field 3 of the line), so
// utime (field 14) and stime (field 15) are the 12th and 13th.
constexpr int UTIME_AFTER_NAME = 12;
constexpr double US_PER_S = 1e6;

bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream in(path);
  if (!in) return false;
  std::ostringstream out;
  out << in.rdbuf();
  *text = out.str();
  return true;
}

std::uint64_t StatusKb(const std::string& status, const std::string& key) {
  const auto at = status.find("\n" + key + ":");
  if (at == std::string::npos) return 0;
  std::istringstream line(status.substr(at + key.size() + 2));
  std::uint64_t kb = 0;
  line >> kb;
  return kb;
}

}  // namespace

double CpuSecondsOfSelf() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / US_PER_S;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

bool ParseStatCpuTicks(const std::string& stat, std::uint64_t* ticks) {
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  std::uint64_t utime = 0;
  std::uint64_t stime = 0;
  for (int i = 1; i < UTIME_AFTER_NAME && fields >> field; ++i) {
  }
  if (!(fields >> utime >> stime)) return false;
  *ticks = utime + stime;
  return true;
}

ProcessSample SampleProcess(pid_t pid, std::string* error) {
  ProcessSample sample;
  const std::string base = "/proc/" + std::to_string(pid) + "/";
  std::string stat;
  std::string status;
  std::uint64_t ticks = 0;
  if (!ReadFile(base + "stat", &stat) || !ReadFile(base + "status", &status) ||
      !ParseStatCpuTicks(stat, &ticks)) {
    *error = "cannot read " + base + "stat and status: is process " + std::to_string(pid) +
             " running on this machine?";
    return sample;
  }
  // status starts with "Name:"; a newline in front lets every key be found the same way.
  status.insert(status.begin(), '\n');
  sample.ok = true;
  sample.cpuSeconds = static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  sample.rssKb = StatusKb(status, "VmRSS");
  sample.hwmKb = StatusKb(status, "VmHWM");
  return sample;
}

}  // namespace t7::load
