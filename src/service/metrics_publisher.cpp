// metrics_publisher.cpp: the metrics text, made on the loop and handed to the endpoint.
#include "service/metrics_publisher.h"

namespace t7::service {

MetricsPublisher::MetricsPublisher(runtime::EventLoop& loop, ServeMetrics& metrics,
                                   metrics::MetricsServer& server, OpenLinks openLinks)
    : loop_(loop), metrics_(metrics), server_(server), openLinks_(std::move(openLinks)) {
  Publish();
  ArmPublish();
  ArmProbe();
}

MetricsPublisher::~MetricsPublisher() {
  loop_.CancelTimer(publishTimer_);
  loop_.CancelTimer(probeTimer_);
}

void MetricsPublisher::Publish() {
  LinkTotals live;
  const std::size_t open = openLinks_(&live);
  server_.Publish(metrics_.Render(open, live));
}

// ArmPublish: one-shot, so that after a stall of the loop a catch-up run does not replace at once
// the text that shows the stall.
void MetricsPublisher::ArmPublish() {
  publishTimer_ = loop_.StartTimer(METRICS_PERIOD_MS, false, [this] {
    Publish();
    ArmPublish();
  });
}

// ArmProbe: a one-shot timer each time, so that its lateness is measured from its own due time.
void MetricsPublisher::ArmProbe() {
  const std::uint64_t due = loop_.Now() + LAG_PROBE_MS;
  probeTimer_ = loop_.StartTimer(LAG_PROBE_MS, false, [this, due] {
    const std::uint64_t now = loop_.Now();
    metrics_.NoteLoopLag(now > due ? now - due : 0);
    ArmProbe();
  });
}

}  // namespace t7::service
