// capture_option.h: `--capture FILE` as the verbs take it: the option, and the file opened with
// the verb's one-line report when it cannot be.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "report/verb_voice.h"
#include "runtime/capture_file.h"

namespace t7::cli {

inline void AddCaptureOption(CLI::App& cmd, std::string& path, const std::string& what) {
  cmd.add_option("--capture", path, "Write " + what + " to this pcapng file");
}

// OpenCapture: no file when path is empty; false after the report when it cannot be written.
// A write that fails later (a full disk) is reported at once, in one line; the links go on,
// since what they carry is not lost, and FinishCapture turns the verb's success into a fault.
inline bool OpenCapture(const char* verb, const std::string& path, runtime::CaptureClock clock,
                        std::unique_ptr<runtime::CaptureFile>& file) {
  if (path.empty()) return true;
  std::string error;
  file = runtime::CaptureFile::Open(path, clock, &error);
  if (!file) {
    report::SayAs(verb, error);
    return false;
  }
  file->OnFailure(
      [verb](const std::string& problem) { report::SayAs(verb, problem + "; the links go on"); });
  return true;
}

// FinishCapture: the verb's exit status, a fault in place of a success when the capture lost
// records.
inline int FinishCapture(const runtime::CaptureFile* file, int status) {
  return file != nullptr && file->Failed() && status == EXIT_OK ? EXIT_FAILURE_STATUS : status;
}

}  // namespace t7::cli
