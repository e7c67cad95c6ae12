// capture_option.h: `--capture FILE` as the verbs take it: the option, and the file opened with
// the verb's one-line report when it cannot be.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "runtime/capture_file.h"

namespace t7::cli {

inline void AddCaptureOption(CLI::App& cmd, std::string& path, const std::string& what) {
  cmd.add_option("--capture", path, "Write " + what + " to this pcapng file");
}

// OpenCapture: no file when path is empty; false after the report when it cannot be written.
inline bool OpenCapture(const char* verb, const std::string& path, runtime::CaptureClock clock,
                        std::unique_ptr<runtime::CaptureFile>& file) {
  if (path.empty()) return true;
  std::string error;
  file = runtime::CaptureFile::Open(path, clock, &error);
  if (!file) std::fprintf(stderr, "t7 %s: %s\n", verb, error.c_str());
  return file != nullptr;
}

}  // namespace t7::cli
