// serve_memory.cpp: the server's bytes held for its clients, and the links held above the limit.
#include "server/serve_memory.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace t7::service {

// Bounds the memory held for clients by stopping and restarting the intake of single links. A
// timer on each guard's loop calls Tick, which runs Sweep: it measures the thread's links, moves
// the change into the shared account, lets DecideHolds compare the total with the limit, and
// passes changed decisions to the engines. The guard remembers the share it last reported, so each
// update replaces the old one.
std::uint64_t DefaultMaxMemory() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize) /
         DEFAULT_MEMORY_DIVISOR;
}

void MemoryAccount::Move(std::uint64_t bytesBefore, std::uint64_t bytesAfter,
                         std::uint64_t linksBefore, std::uint64_t linksAfter) {
  // Unsigned wrap-around adds the difference either way.
  held_.fetch_add(bytesAfter - bytesBefore, std::memory_order_relaxed);
  // Going from 3 links to 1 adds 2^64 - 2, which wraps to taking 2 away. Relaxed order is enough,
  // as no other data is published through these counters.
  linksHeld_.fetch_add(linksAfter - linksBefore, std::memory_order_relaxed);
}

void DecideHolds(std::span<LinkLoad> links, std::uint64_t total, std::uint64_t limit,
                 std::size_t linksOpen) {
  if (limit == 0) return;
  if (total > limit) {
    // With a limit of 1000 and 4 links open, the share is 250: a link with 400 bytes is held, one
    // with 100 is left as it was. Falling below the share does not release a link; only the resume
    // mark does.
    const std::uint64_t share = limit / std::max<std::size_t>(linksOpen, 1);
    for (LinkLoad& link : links) {
      if (link.bytes >= share) link.held = true;
    }
  } else if (total <= limit / RESUME_DENOMINATOR * RESUME_NUMERATOR) {
    for (LinkLoad& link : links) link.held = false;
  }
}

std::uint64_t HeldBytes(const ServiceEngine& engine, std::size_t channelWaiting) {
  return engine.bytesHeld() + (engine.waiting() + engine.inFlight()) * BLOCK_OVERHEAD_BYTES +
         channelWaiting;
}

MemoryGuard::MemoryGuard(runtime::EventLoop& loop, MemoryAccount& account, Each each,
                         std::function<std::size_t()> linksOpen)
    : loop_(loop), account_(account), each_(std::move(each)), linksOpen_(std::move(linksOpen)) {
  LinkOpened();  // the first sweep finds whether there are any
}

void MemoryGuard::LinkOpened() {
  if (timer_ == runtime::NO_TIMER) {
    timer_ = loop_.StartTimer(MEMORY_SWEEP_MS, true, [this] { Tick(); });
  }
}

void MemoryGuard::Tick() {
  // A hold on any thread ends the calm for all, since linksHeld counts every thread's. While calm,
  // one tick in ten sweeps, about every 100 ms.
  const bool calm =
      links_ == 0 && account_.linksHeld() == 0 && account_.held() <= account_.limit() / 2;
  if (calm && ++ticks_ % CALM_SWEEP_TICKS != 0) return;
  // None left: the sweep has just counted this thread's share down to nothing, none is held.
  if (Sweep() == 0 && links_ == 0) {
    loop_.CancelTimer(timer_);
    timer_ = runtime::NO_TIMER;
  }
}

MemoryGuard::~MemoryGuard() {
  loop_.CancelTimer(timer_);
  // Takes this thread's share out, or the account would count it for good.
  account_.Move(bytes_, 0, links_, 0);
}

std::size_t MemoryGuard::Sweep() {
  std::vector<LinkLoad> loads;
  std::vector<ServiceConnection*> connections;
  each_([&](ServiceConnection& connection, std::size_t channelWaiting) {
    loads.push_back(
        {HeldBytes(connection.engine(), channelWaiting), connection.engine().takingHeld()});
    connections.push_back(&connection);
  });
  std::uint64_t bytes = 0;
  for (const LinkLoad& load : loads) bytes += load.bytes;
  // The fresh bytes must be in the account before DecideHolds reads the total. The held links
  // follow once the decisions are known.
  account_.Move(bytes_, bytes, links_, links_);
  bytes_ = bytes;
  DecideHolds(loads, account_.held(), account_.limit(), linksOpen_());
  std::uint64_t links = 0;
  for (std::size_t i = 0; i < loads.size(); ++i) {
    ServiceConnection& connection = *connections[i];
    if (loads[i].held != connection.engine().takingHeld()) {
      const bool hold = loads[i].held;
      connection.WithEngine([hold](ServiceEngine& engine) { engine.HoldTaking(hold); });
    }
    if (loads[i].held) ++links;
  }
  account_.Move(bytes_, bytes_, links_, links);
  links_ = links;
  return loads.size();
}

}  // namespace t7::service
