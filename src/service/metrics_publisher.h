// metrics_publisher.h: the far end's metrics on its event loop: a fresh text for the endpoint
// every METRICS_PERIOD_MS, and a probe of how late the loop runs a due timer.
#pragma once

#include <cstdint>
#include <functional>

#include "metrics/metrics_server.h"
#include "runtime/event_loop.h"
#include "service/serve_metrics.h"

namespace t7::service {

inline constexpr std::uint64_t METRICS_PERIOD_MS = 1000;
inline constexpr std::uint64_t LAG_PROBE_MS = 100;

class MetricsPublisher {
 public:
  // OpenLinks: the number of open links, with their counters summed into *live.
  using OpenLinks = std::function<std::size_t(LinkTotals* live)>;

  MetricsPublisher(runtime::EventLoop& loop, ServeMetrics& metrics, metrics::MetricsServer& server,
                   OpenLinks openLinks);
  ~MetricsPublisher();
  MetricsPublisher(const MetricsPublisher&) = delete;
  MetricsPublisher& operator=(const MetricsPublisher&) = delete;

  // Publish: a fresh text now (also at start, so the first scrape finds one).
  void Publish();

 private:
  void ArmPublish();
  void ArmProbe();

  runtime::EventLoop& loop_;
  ServeMetrics& metrics_;
  metrics::MetricsServer& server_;
  OpenLinks openLinks_;
  runtime::TimerId publishTimer_ = runtime::NO_TIMER;
  runtime::TimerId probeTimer_ = runtime::NO_TIMER;
};

}  // namespace t7::service
