// serve_memory.h: the bytes `t7 serve` holds for its clients, bounded as a whole. Every thread
// sums what its links hold (blocks waiting and in flight, bytes unsent on the channel) into one
// account; above the limit, the links that hold the most take no new blocks (their modules keep
// them, as on a slow line) while their acknowledgements still release what they hold, and below
// a lower mark they take blocks again. Saturation then raises latency at the edge, not memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "runtime/event_loop.h"
#include "server/service_connection.h"

namespace t7::service {

// How often each thread sums its links while the account is above half the limit or links are
// held: what the links take in meanwhile is how far the account can pass the limit.
inline constexpr std::uint64_t MEMORY_SWEEP_MS = 10;
// Below half the limit with nothing held, one tick in this many sums them (many idle links
// are not visited a hundred times a second).
inline constexpr std::uint64_t CALM_SWEEP_TICKS = 10;
// A held block costs its payload and this: its vector, its queue entry, the allocator's header.
inline constexpr std::size_t BLOCK_OVERHEAD_BYTES = 64;
// The default limit is this part of the machine's physical memory.
inline constexpr std::uint64_t DEFAULT_MEMORY_DIVISOR = 4;
// Held links take blocks again once the account is back below this part of the limit.
inline constexpr std::uint64_t RESUME_NUMERATOR = 3;
inline constexpr std::uint64_t RESUME_DENOMINATOR = 4;

// DefaultMaxMemory: a quarter of physical memory (0 when the system does not say).
std::uint64_t DefaultMaxMemory();

// MemoryAccount: the bytes held by every thread's links, and the links held, against the
// limit. Atomic: each thread changes its own share.
class MemoryAccount {
 public:
  void SetLimit(std::uint64_t limit) { limit_ = limit; }
  std::uint64_t limit() const { return limit_; }
  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  std::uint64_t linksHeld() const { return linksHeld_.load(std::memory_order_relaxed); }
  // Move: one thread's share goes from (bytes, links) before to after.
  void Move(std::uint64_t bytesBefore, std::uint64_t bytesAfter, std::uint64_t linksBefore,
            std::uint64_t linksAfter);

 private:
  std::uint64_t limit_ = 0;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> linksHeld_{0};
};

// LinkLoad: one link in a sweep: what it holds, and whether it is held (in and out).
struct LinkLoad {
  std::uint64_t bytes = 0;
  bool held = false;
};

// DecideHolds: above limit, every link holding at least its share (limit over the links open
// in all) is held; at or below the resume mark every link is released; between, nothing moves.
void DecideHolds(std::span<LinkLoad> links, std::uint64_t total, std::uint64_t limit,
                 std::size_t linksOpen);

// HeldBytes: what one connection holds for its client.
std::uint64_t HeldBytes(const ServiceEngine& engine, std::size_t channelWaiting);

// MemoryGuard: one thread's sweep. each calls its argument with every link of the thread, its
// bytes and its channel's unsent bytes; linksOpen counts the links of every thread.
class MemoryGuard {
 public:
  using Visit = std::function<void(ServiceConnection& connection, std::size_t channelWaiting)>;
  using Each = std::function<void(const Visit& visit)>;
  MemoryGuard(runtime::EventLoop& loop, MemoryAccount& account, Each each,
              std::function<std::size_t()> linksOpen);
  ~MemoryGuard();
  MemoryGuard(const MemoryGuard&) = delete;
  MemoryGuard& operator=(const MemoryGuard&) = delete;

  // Sweep: the thread's share counted afresh, links held or released. The links visited.
  std::size_t Sweep();
  // LinkOpened: a link has opened on this thread. A thread without links is not swept (it
  // holds nothing and has nothing to hold), so that an idle server wakes nothing; its first
  // link starts the sweep again.
  void LinkOpened();
  bool sweeping() const { return timer_ != runtime::NO_TIMER; }

 private:
  void Tick();

 private:
  runtime::EventLoop& loop_;
  MemoryAccount& account_;
  Each each_;
  std::function<std::size_t()> linksOpen_;
  runtime::TimerId timer_ = runtime::NO_TIMER;
  std::uint64_t ticks_ = 0;
  std::uint64_t bytes_ = 0;  // this thread's share in the account
  std::uint64_t links_ = 0;  // this thread's links held
};

}  // namespace t7::service
