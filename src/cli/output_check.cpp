// output_check.cpp: the check of standard output at the end of every verb.
#include "cli/output_check.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "cli/commands.h"
#include "report/verb_voice.h"

namespace t7::cli {

namespace {
bool g_said = false;  // the line is said once, by the verb or at its end
}  // namespace

void SayOutputError(const std::string& verb, int error) {
  if (g_said) return;
  g_said = true;
  // An earlier write inside printf may have failed and its errno be gone: then no reason.
  const std::string reason = error != 0 ? std::string(": ") + std::strerror(error) : "";
  report::SayAs(verb, "cannot write standard output" + reason +
                          "; what it lacks is lost (free some space, or send it elsewhere)");
}

int FinishOutput(const std::string& verb, int status) {
  errno = 0;
  std::cout.flush();
  const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0 || std::cout.bad();
  if (!failed) return status;
  SayOutputError(verb, errno);
  return status == EXIT_OK ? EXIT_FAILURE_STATUS : status;
}

}  // namespace t7::cli
