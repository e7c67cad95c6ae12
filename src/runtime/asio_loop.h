// asio_loop.h: the event loop on Asio's io_context and the real monotonic clock.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

#include "runtime/event_loop.h"

namespace t7::runtime {

// The loop's read buffer: what one read of a channel takes at most, and so the most it can add
// past a bound of bytes held (the line's and the backends' bounds count on it).
inline constexpr std::size_t LOOP_READ_BUFFER_BYTES = 4096;

class AsioLoop final : public EventLoop {
 public:
  AsioLoop();
  ~AsioLoop() override;
  AsioLoop(const AsioLoop&) = delete;
  AsioLoop& operator=(const AsioLoop&) = delete;

  void Post(Task task) override;
  TimerId StartTimer(std::uint64_t delayMs, bool periodic, Task task) override;
  void CancelTimer(TimerId id) override;
  // Milliseconds of std::chrono::steady_clock.
  std::uint64_t Now() const override;
  void Run() override;
  bool RunUntil(const std::function<bool()>& done, std::uint64_t limitMs = NO_TIME_LIMIT) override;
  void Stop() override { stopping_ = true; }

  // The io_context that the real channels and the stdin reader use.
  asio::io_context& Context() { return context_; }
  // ReadBuffer: one buffer for every socket of this loop, so that an idle connection holds none.
  // A channel reads into it once its socket is readable and hands the bytes on at once: no other
  // read of the loop can come between.
  std::span<std::uint8_t> ReadBuffer();
  // TimerRuns: how many timer tasks have run so far (a loop that only waits for events runs none).
  std::uint64_t TimerRuns() const { return timerRuns_; }

 private:
  struct Timer;
  void Arm(const std::shared_ptr<Timer>& timer);

  asio::io_context context_;
  std::map<TimerId, std::shared_ptr<Timer>> timers_;
  TimerId nextTimer_ = 1;
  bool stopping_ = false;
  std::uint64_t timerRuns_ = 0;
  std::vector<std::uint8_t> readBuffer_;  // made at the first read
};

}  // namespace t7::runtime
