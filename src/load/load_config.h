// load_config.h: what a load run is asked to do, what each thread counts, and what the run
// reports.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "load/latency_histogram.h"
#include "load/load_constants.h"
#include "load/load_target.h"
#include "load/process_probe.h"

namespace t7::load {

struct LoadConfig {
  Target target;
  std::size_t links = DEFAULT_LINKS;
  double rate = DEFAULT_RATE;  // blocks per second per link; 0: links stay idle
  std::size_t bytes = DEFAULT_BYTES;
  double durationS = DEFAULT_DURATION_S;
  unsigned threads = DEFAULT_THREADS;
  std::size_t connects = DEFAULT_CONNECTS;  // connects in flight (until the link is up)
  std::size_t sources = 0;                  // source addresses; 0: as many as the links need
  double setupLimitS = DEFAULT_SETUP_LIMIT_S;
  pid_t serverPid = 0;  // 0: no server to sample
  std::vector<std::uint8_t> initRecord;
  // Set (to the signal's number) to end the run early: the run drains and reports.
  const std::atomic<int>* stop = nullptr;
};

// LoadCounters: what one thread saw; threads' counters are merged for the report.
struct LoadCounters {
  std::uint64_t linksUp = 0;
  std::uint64_t setupFailed = 0;   // links that never came up
  std::uint64_t linksDropped = 0;  // links that came up and stopped before the end
  std::uint64_t blocksSent = 0;
  std::uint64_t blocksEchoed = 0;    // distinct blocks back
  std::uint64_t echoesInWindow = 0;  // of those, back before the sending time was over
  std::uint64_t duplicates = 0;
  std::uint64_t outOfOrder = 0;
  std::uint64_t neverSent = 0;
  std::uint64_t corrupt = 0;
  std::uint64_t lost = 0;  // sent and not back when the links closed
  // Of those, blocks the service had acknowledged: it took them, and their echo went missing.
  // The others it never took (a server that stops takes no new blocks) and could go again.
  std::uint64_t lostAcknowledged = 0;
  std::uint64_t held = 0;         // times a due block waited for room in the link's queue
  std::uint64_t sendRefused = 0;  // blocks the link refused
  LatencyHistogram roundTrip;     // microseconds, block handed over to its echo
  LatencyHistogram setup;         // microseconds, connect() to the link up
  std::map<std::string, std::uint64_t> failures;  // why links failed or stopped, and how many

  void Merge(const LoadCounters& other);
  std::uint64_t Errors() const;
};

struct LoadResult {
  LoadConfig config;
  std::size_t sources = 0;
  LoadCounters counters;
  double setupSeconds = 0;      // from the first connect to the last link up (or given up)
  double windowSeconds = 0;     // the sending time
  double clientCpuSeconds = 0;  // this process, during the sending time
  ProcessSample client;         // this process at the end of the sending time
  std::string serverError;      // why the server could not be sampled
  ProcessSample serverBase;     // before the first connect
  ProcessSample serverUp;       // every link up, before sending
  ProcessSample serverEnd;      // at the end of the sending time
  int stoppedBy = 0;            // the signal that ended the run early

  double BlocksPerSecond() const;
  double ServerCpuPercent() const;  // during the sending time
  double ClientCpuPercent() const;  // this process, during the sending time
  bool Clean() const;               // every link up and every block back once, in order, unchanged
};

}  // namespace t7::load
