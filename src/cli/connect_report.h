// connect_report.h: the figures of `t7 connect`: a line of them every --interval seconds, and
// the closing report of what went, came and did not go, as a line for a person or, under
// --json, one object on standard error (docs/json.md).
#pragma once

#include <cstdint>
#include <string>

#include "cli/connect_options.h"
#include "cli/input_blocks.h"
#include "cli/output_blocks.h"
#include "cli/status_line.h"
#include "report/json_report.h"
#include "runtime/asio_loop.h"
#include "runtime/host_runtime.h"
#include "runtime/send_pacer.h"

namespace t7::cli {

class ConnectReport {
 public:
  // startedAt: the start of the run on the loop's clock.
  ConnectReport(runtime::AsioLoop& loop, runtime::HostRuntime& runtime,
                const ConnectOptions& options, const runtime::SendPacer& pacer,
                const InputBlocks& input, const OutputBlocks& output, StatusLine& status,
                std::uint64_t startedAt);
  ~ConnectReport();
  ConnectReport(const ConnectReport&) = delete;
  ConnectReport& operator=(const ConnectReport&) = delete;

  // StartIntervals: a line of figures every --interval seconds from now on (none for 0).
  void StartIntervals();
  // Close: the closing report for the exit status; fault is what ended the link ("" when
  // nothing did).
  void Close(int status, const std::string& fault);

 private:
  // Totals: the link's figures so far, for the interval lines.
  report::Tally Totals() const;
  void CloseJson(int status, const std::string& fault);

  runtime::AsioLoop& loop_;
  runtime::HostRuntime& runtime_;
  const ConnectOptions& options_;
  const runtime::SendPacer& pacer_;
  const InputBlocks& input_;
  const OutputBlocks& output_;
  StatusLine& status_;
  std::uint64_t startedAt_;
  report::IntervalReport interval_;
  runtime::TimerId intervalTimer_ = runtime::NO_TIMER;
};

}  // namespace t7::cli
