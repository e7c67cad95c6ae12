// metrics_publisher.h: the far end's metrics on its event loops: a fresh text for the endpoint
// every METRICS_PERIOD_MS, and on each serving thread's loop a probe of how late it runs a due
// timer.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "metrics/metrics_server.h"
#include "runtime/event_loop.h"
#include "server/serve_metrics.h"

namespace t7::service {

inline constexpr std::uint64_t METRICS_PERIOD_MS = 1000;
inline constexpr std::uint64_t LAG_PROBE_MS = 100;

// LagProbe: notes in metrics how late loop runs a timer that is due. Lives on loop's thread, as
// metrics does.
class LagProbe {
 public:
  LagProbe(runtime::EventLoop& loop, ServeMetrics& metrics);
  ~LagProbe();
  LagProbe(const LagProbe&) = delete;
  LagProbe& operator=(const LagProbe&) = delete;

 private:
  void Arm();

  runtime::EventLoop& loop_;
  ServeMetrics& metrics_;
  runtime::TimerId timer_ = runtime::NO_TIMER;
};

class MetricsPublisher {
 public:
  // Publish: takes the text for the endpoint.
  using Publish = std::function<void(std::string text)>;
  // MakeText: makes the text and hands it to publish, at once or later on the loop (when the
  // figures come from other threads).
  using MakeText = std::function<void(Publish publish)>;

  MetricsPublisher(runtime::EventLoop& loop, metrics::MetricsServer& server, MakeText makeText);
  ~MetricsPublisher();
  MetricsPublisher(const MetricsPublisher&) = delete;
  MetricsPublisher& operator=(const MetricsPublisher&) = delete;

  // Refresh: a fresh text now (also at start, so the first scrape finds one).
  void Refresh();

 private:
  void Arm();

  runtime::EventLoop& loop_;
  metrics::MetricsServer& server_;
  MakeText makeText_;
  runtime::TimerId timer_ = runtime::NO_TIMER;
};

}  // namespace t7::service
