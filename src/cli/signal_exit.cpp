// signal_exit.cpp: how a verb that a signal stopped ends: one line, then 128 + N.
#include <string.h>

#include <cstdio>

#include "cli/commands.h"
#include "report/verb_voice.h"

namespace t7::cli {

int SignalExit(const char* verb, int signal, const std::string& summary) {
  const char* name = ::sigabbrev_np(signal);
  report::SayAs(verb, std::string("stopped by SIG") + (name != nullptr ? name : "?") +
                          (summary.empty() ? "" : "; " + summary));
  return EXIT_SIGNAL_BASE + signal;
}

}  // namespace t7::cli
