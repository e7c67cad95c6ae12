// json_report.h: the machine-readable output of the verbs (--json, --interval), on nlohmann-json;
// docs/json.md gives the schema.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "link/vocabulary.h"

namespace t7::report {

using Json = nlohmann::json;
// NAK counts by reason code (index 0 unused).
using NakCounts = std::array<std::uint64_t, NAK_CODE_SLOTS>;

// NakJson: {"bad_crc": N, "out_of_sequence": N, "too_long": N, "frame_timeout": N}.
Json NakJson(const NakCounts& naks);
// NakText: "bad CRC 1, out of sequence 0, too long 0, frame timeout 2".
std::string NakText(const NakCounts& naks);
// PrintJsonLine: one object on one line (JSON Lines), flushed.
void PrintJsonLine(std::FILE* out, const Json& object);

// Tally: what a verb has moved so far, for its interval lines.
struct Tally {
  std::uint64_t bytesSent = 0;
  std::uint64_t bytesReceived = 0;
  std::uint64_t blocksSent = 0;
  std::uint64_t blocksReceived = 0;
  std::uint64_t retransmissions = 0;
  NakCounts naks{};  // sent and received
};

// IntervalReport: a line per interval, iperf3 style: bytes and blocks each way in the interval,
// their rate in bit/s, frames sent again, NAKs by reason. Text on standard error, or JSON Lines
// on jsonOut (standard error for a verb whose standard output carries data).
class IntervalReport {
 public:
  IntervalReport(std::string verb, double seconds, bool json, std::FILE* jsonOut = stdout);
  std::uint64_t PeriodMs() const { return periodMs_; }
  // Due: an interval has passed since the last line, at nowMs on the verb's clock.
  bool Due(std::uint64_t nowMs) const { return periodMs_ != 0 && nowMs >= lastMs_ + periodMs_; }
  // Print: the line from the last one to nowMs.
  void Print(std::uint64_t nowMs, const Tally& now);

 private:
  std::string verb_;
  std::uint64_t periodMs_;
  bool json_;
  std::FILE* jsonOut_;
  std::uint64_t lastMs_ = 0;
  Tally last_;
};

}  // namespace t7::report
