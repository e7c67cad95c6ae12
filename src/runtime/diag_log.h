// diag_log.h: the host's diagnostic log: one line per entry, to a file, standard error or a
// sink. The texts of the entries are the description layer's (describe/).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "host/host_services.h"
#include "runtime/event_loop.h"

namespace t7::runtime {

// DiagLog: each entry is one line "  12.345 DIAG_NAME text". The time is seconds on the loop's
// clock since the log was made (simulated time on a SimulatedLoop).
class DiagLog {
 public:
  explicit DiagLog(const EventLoop& loop);
  ~DiagLog();
  DiagLog(const DiagLog&) = delete;
  DiagLog& operator=(const DiagLog&) = delete;

  // OpenFile: appends to path. False with a one-line reason in *error.
  bool OpenFile(const std::string& path, std::string* error);
  void SetStderr(bool on) { toStderr_ = on; }
  // A further sink for every line (tests, the demo's display).
  void SetSink(std::function<void(const std::string& line)> sink) { sink_ = std::move(sink); }
  // Something to call just before a line goes to standard error (clears a status line).
  void SetBeforeStderr(std::function<void()> hook) { beforeStderr_ = std::move(hook); }

  void String(std::uint32_t cls, const char* text);
  void Event(std::uint32_t code, const void* block, std::uint32_t length);
  void Detail(std::uint32_t code, const void* header, std::uint32_t headerLength,
              const void* detail, std::uint32_t detailLength);
  void Format(std::uint32_t context, const char* format, std::uint32_t argc, const HostWord* args);
  // The runtime's own entries, under the name "HOST".
  void Host(const std::string& text);

  // Every entry counts, received or not.
  std::uint64_t Entries() const { return entries_; }

 private:
  // Counts the entry; true when a file, standard error or a sink would receive it. Entries that
  // none would receive are not formatted: in a long run that work is the largest single cost.
  bool Take();
  void Write(const std::string& name, const std::string& text);

  const EventLoop& loop_;
  std::uint64_t start_;
  std::FILE* file_ = nullptr;
  bool toStderr_ = false;
  std::function<void(const std::string&)> sink_;
  std::function<void()> beforeStderr_;
  std::uint64_t entries_ = 0;
};

}  // namespace t7::runtime
