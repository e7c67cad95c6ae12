// signal_exit.cpp: how a verb that a signal stopped ends: one line, then 128 + N.
#include <string.h>

#include <cstdio>

#include "cli/commands.h"

namespace t7::cli {

int SignalExit(const char* verb, int signal, const std::string& summary) {
  const char* name = ::sigabbrev_np(signal);
  std::fprintf(stderr, "t7 %s: stopped by SIG%s%s%s\n", verb, name != nullptr ? name : "?",
               summary.empty() ? "" : "; ", summary.c_str());
  return EXIT_SIGNAL_BASE + signal;
}

}  // namespace t7::cli
