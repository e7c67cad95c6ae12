// output_check.h: what every verb's standard output comes to: written in full, or a one-line
// error and exit status 1. A full disk or a closed pipe must never pass in silence.
#pragma once

#include <string>

namespace t7::cli {

// SayOutputError: "NAME: cannot write standard output: REASON (...)" on standard error, once
// per process however often it is called (NAME is "t7 VERB"; error an errno value).
void SayOutputError(const std::string& name, int error);

// FinishOutput: flushes std::cout and stdout. When what was written did not all arrive, says so
// once ("NAME: cannot write standard output: ..."; NAME is "t7 VERB") and gives the fault status
// in place of a success; a status of failure or of a signal stays as it is.
int FinishOutput(const std::string& name, int status);

}  // namespace t7::cli
