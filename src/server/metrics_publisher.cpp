// metrics_publisher.cpp: the metrics text, made on the loop and handed to the endpoint.
#include "server/metrics_publisher.h"

namespace t7::service {

LagProbe::LagProbe(runtime::EventLoop& loop, ServeMetrics& metrics)
    : loop_(loop), metrics_(metrics) {
  Arm();
}

LagProbe::~LagProbe() {
  loop_.CancelTimer(timer_);
}

// Arm: a one-shot timer each time, so that its lateness is measured from its own due time.
void LagProbe::Arm() {
  const std::uint64_t due = loop_.Now() + LAG_PROBE_MS;
  timer_ = loop_.StartTimer(LAG_PROBE_MS, false, [this, due] {
    const std::uint64_t now = loop_.Now();
    metrics_.NoteLoopLag(now > due ? now - due : 0);
    Arm();
  });
}

MetricsPublisher::MetricsPublisher(runtime::EventLoop& loop, metrics::MetricsServer& server,
                                   MakeText makeText)
    : loop_(loop), server_(server), makeText_(std::move(makeText)) {
  Refresh();
  Arm();
}

MetricsPublisher::~MetricsPublisher() {
  loop_.CancelTimer(timer_);
}

void MetricsPublisher::Refresh() {
  makeText_([server = &server_](std::string text) { server->Publish(std::move(text)); });
}

// Arm: one-shot, so that after a stall of the loop a catch-up run does not replace at once the
// text that shows the stall.
void MetricsPublisher::Arm() {
  timer_ = loop_.StartTimer(METRICS_PERIOD_MS, false, [this] {
    Refresh();
    Arm();
  });
}

}  // namespace t7::service
