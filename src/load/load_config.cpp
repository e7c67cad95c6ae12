/*
 * Adds up the threads' counts and derives the run's rates and its pass or fail verdict from the
 * merged total; a rate reads 0 when there was no sending time to divide by.
 */
#include "load/load_config.h"

namespace t7::load {

void LoadCounters::Merge(const LoadCounters& other) {
  linksUp += other.linksUp;
  setupFailed += other.setupFailed;
  linksDropped += other.linksDropped;
  blocksSent += other.blocksSent;
  blocksEchoed += other.blocksEchoed;
  echoesInWindow += other.echoesInWindow;
  duplicates += other.duplicates;
  outOfOrder += other.outOfOrder;
  neverSent += other.neverSent;
  corrupt += other.corrupt;
  lost += other.lost;
  lostAcknowledged += other.lostAcknowledged;
  held += other.held;
  sendRefused += other.sendRefused;
  roundTrip.Merge(other.roundTrip);
  setup.Merge(other.setup);
  for (const auto& [why, count] : other.failures) failures[why] += count;
}

// Leaves out lostAcknowledged, which lost already contains, and held, which only counts waiting: 5
// lost blocks, 2 of them acknowledged, add 5.
std::uint64_t LoadCounters::Errors() const {
  return setupFailed + linksDropped + duplicates + outOfOrder + neverSent + corrupt + lost +
         sendRefused;
}

double LoadResult::BlocksPerSecond() const {
  return windowSeconds > 0 ? static_cast<double>(counters.echoesInWindow) / windowSeconds : 0;
}

// The samples hold CPU time since the process began, so the difference counts: 2.5 s more over a
// 10 s window gives 25. Several busy cores can exceed 100.
double LoadResult::ServerCpuPercent() const {
  if (!serverUp.ok || !serverEnd.ok || windowSeconds <= 0) return 0;
  return (serverEnd.cpuSeconds - serverUp.cpuSeconds) / windowSeconds * PERCENT;
}

double LoadResult::ClientCpuPercent() const {
  return windowSeconds > 0 ? clientCpuSeconds / windowSeconds * PERCENT : 0;
}

bool LoadResult::Clean() const {
  return stoppedBy == 0 && counters.Errors() == 0 && counters.linksUp == config.links;
}

}  // namespace t7::load
