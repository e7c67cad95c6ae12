// output_check.h: what every verb's standard output comes to: written in full, or a one-line
// error and exit status 1. A full disk or a closed pipe must never pass in silence.
#pragma once

#include <string>

namespace t7::cli {

// SayOutputError: "t7 VERB: cannot write standard output: REASON (...)", once per process
// however often it is called (error: an errno value).
void SayOutputError(const std::string& verb, int error);

// FinishOutput: flushes std::cout and stdout. When what was written did not all arrive, says so
// once (as SayOutputError; an empty verb is the program itself) and gives the fault status
// in place of a success; a status of failure or of a signal stays as it is.
int FinishOutput(const std::string& verb, int status);

}  // namespace t7::cli
