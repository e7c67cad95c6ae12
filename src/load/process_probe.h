// process_probe.h: the CPU time and memory of a process on this machine, from /proc/PID/stat
// and /proc/PID/status, to report what a server cost during a load.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace t7::load {

struct ProcessSample {
  bool ok = false;
  double cpuSeconds = 0;    // user and system time so far
  std::uint64_t rssKb = 0;  // VmRSS
  std::uint64_t hwmKb = 0;  // VmHWM: the largest RSS so far
};

// SampleProcess: ok false (and error set) when the process is gone or /proc cannot be read.
ProcessSample SampleProcess(pid_t pid, std::string* error);

// CpuSecondsOfSelf: this process's user and system time so far.
double CpuSecondsOfSelf();

// ParseStatCpuTicks: user plus system ticks from the text of /proc/PID/stat (the name in
// parentheses may hold spaces and parentheses). False when the text is not such a line.
bool ParseStatCpuTicks(const std::string& stat, std::uint64_t* ticks);

}  // namespace t7::load
