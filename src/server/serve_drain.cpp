// serve_drain.cpp: links ended as they drain, or at the limit.
#include "server/serve_drain.h"

namespace t7::service {

ServeDrain::~ServeDrain() {
  loop_.CancelTimer(limitTimer_);
}

void ServeDrain::Start(std::uint64_t limitMs) {
  if (started_) return;
  started_ = true;
  // No new blocks from now on: a link drains once what it took is echoed and acknowledged.
  eachLink_([](ServiceConnection& connection) {
    connection.WithEngine([](ServiceEngine& engine) { engine.StopTaking(); });
  });
  EndEvery(DRAINED_TEXT, true);  // the rest end as they become quiet (LinkQuiet)
  limitTimer_ = loop_.StartTimer(limitMs, false, [this] {
    limitTimer_ = runtime::NO_TIMER;
    EndEvery(DRAIN_LIMIT_TEXT, false);
  });
}

void ServeDrain::LinkQuiet(std::function<ServiceConnection*()> find) {
  if (!started_) return;
  loop_.Post([find = std::move(find)] {
    ServiceConnection* connection = find();
    if (connection != nullptr && !connection->done() && connection->engine().Quiet()) {
      connection->End(DRAINED_TEXT);
    }
  });
}

void ServeDrain::EndEvery(const char* reason, bool onlyDrained) {
  eachLink_([this, reason, onlyDrained](ServiceConnection& connection) {
    if (connection.done()) return;
    const bool drained = connection.engine().Quiet();
    if (onlyDrained && !drained) return;
    if (!drained) ++cut_;
    connection.End(reason);
  });
}

}  // namespace t7::service
