// demo.h: the link end to end in one process: the module on the host runtime, the service, and
// the line between them; a workload both ways (and a game leave/return) checked block by block.
// `t7 demo`, the soak tests and the goodput benchmark all run this.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "line/line_sim.h"
#include "link/vocabulary.h"
#include "runtime/capture_file.h"
#include "runtime/link_counters.h"
#include "service/service_engine.h"

namespace t7::demo {

inline constexpr std::uint64_t DEFAULT_DEMO_BLOCKS = 500;
inline constexpr line::Nanos DEFAULT_DEMO_LATENCY = 75 * line::NANOS_PER_MS;
inline constexpr double DEFAULT_DEMO_BER = 1e-5;
inline constexpr std::uint64_t DEMO_PROGRESS_MS = 100;  // progress reports, on the loop's clock

// DemoInitRecord: the INIT record the demo puts in its database (64 bytes; the module fills in
// the flags word at offset 18 and the speed code at offset 48).
std::vector<std::uint8_t> DemoInitRecord();

// DemoService: what the service does with the module's blocks: sends each back (echo), or
// takes them and sends blocks of its own, as fast as the link takes them (source).
enum class DemoService : std::uint8_t { kEcho, kSource };

struct DemoOptions {
  line::LineConfig line{line::DEFAULT_LINE_BPS, DEFAULT_DEMO_LATENCY, DEFAULT_DEMO_BER};
  std::uint64_t blocks = DEFAULT_DEMO_BLOCKS;            // each way
  std::size_t dataBytes = service::WORKLOAD_DATA_BYTES;  // per block, token not counted
  bool game = true;                                      // one leave/return halfway
  DemoService serviceKind = DemoService::kEcho;
  // false: the module sends nothing, and only the source's blocks cross (its one-way figure);
  // the echo needs the module's blocks.
  bool moduleSends = true;
  bool realClock = false;
  std::uint64_t chunkMs = 0;  // 0: the line's default
  service::ServiceConfig service;
  std::string logPath;                      // the module host's diagnostic log
  runtime::CaptureFile* capture = nullptr;  // records both ends of the line when set
  std::uint64_t timeLimitMs = 0;            // 0: worked out from the workload
  std::function<bool()> interrupted;        // polled while it runs: true ends the run early
};

// DemoProgress: a snapshot, reported every DEMO_PROGRESS_MS of the loop's time.
struct DemoProgress {
  std::uint64_t elapsedMs;
  std::uint64_t blocks;            // each way
  std::uint64_t moduleAcked;       // module's blocks acknowledged by the service
  std::uint64_t serviceDelivered;  // module's blocks delivered to the service
  std::uint64_t serviceAcked;      // service's blocks acknowledged by the module
  std::uint64_t moduleDelivered;   // service's blocks delivered to the module
  std::uint64_t retransmissions;   // both ways
  std::uint64_t naks;              // both ways
  const char* phase;
};

// One direction's figures.
struct DirectionReport {
  std::uint64_t sent = 0;  // blocks handed to the sender
  std::uint64_t acknowledged = 0;
  std::uint64_t delivered = 0;  // checked in order, each once
  std::uint64_t duplicates = 0;
  std::uint64_t reordered = 0;
  std::uint64_t damaged = 0;
  std::uint64_t framesRetransmitted = 0;
  std::uint64_t naks[NAK_CODE_SLOTS] = {};  // asked for by the receiver, by reason
  std::uint64_t heartbeats = 0;             // sent by the sender
  std::uint64_t payloadBytes = 0;           // delivered, token included
  double seconds = 0;                       // from the opening to the last block, without the game
  double goodputShare = 0;                  // payload bytes a second / line bytes a second
  std::string fault;                        // the checker's first fault, or ""
};

struct DemoReport {
  bool ok = false;
  bool interrupted = false;   // ended early by options.interrupted
  std::string fault;          // why not ok
  DirectionReport toService;  // module -> service
  DirectionReport toModule;   // service -> module
  bool gameDone = false;      // released and restored
  std::uint64_t elapsedMs = 0;
  std::uint64_t liveBlocks = 0;  // tagged blocks live at the end
  runtime::LinkCounters host;    // the module host's counters
  service::ServiceCounters service;
  line::LineStats lineToService;
  line::LineStats lineToModule;
  double lineBytesPerSecond = 0;
};

using DemoProgressHandler = std::function<void(const DemoProgress&)>;

// RunDemo: runs the whole job; ok when every block arrived once and in order both ways, the
// game flow completed (when asked for) and nothing was left allocated.
DemoReport RunDemo(const DemoOptions& options, const DemoProgressHandler& progress = {});

// GoBackNShare: the classic go-back-N model's goodput for the line as a share of its byte rate:
// window 16, frames of frameBytes of which payloadBytes are payload, the line's latency and bit
// error rate, every damaged frame costing a round trip. An estimate, not a bound: the link's
// NAKs resend a damaged frame sooner, so a run may do better.
double GoBackNShare(const line::LineConfig& line, std::size_t frameBytes, std::size_t payloadBytes);

}  // namespace t7::demo
