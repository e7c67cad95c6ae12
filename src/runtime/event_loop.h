// event_loop.h: the one-threaded event loop that drives the host runtime, and SimulatedLoop, which
// runs the same events on virtual time. The real-clock loop on Asio is AsioLoop (asio_loop.h).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <queue>
#include <vector>

namespace t7::runtime {

using Task = std::function<void()>;
using TimerId = std::uint64_t;
inline constexpr TimerId NO_TIMER = 0;  // never a valid timer id
inline constexpr std::uint64_t NO_TIME_LIMIT = UINT64_MAX;

class EventLoop {
 public:
  virtual ~EventLoop() = default;

  // Post: task runs later on the loop, after every task posted before it.
  virtual void Post(Task task) = 0;
  // StartTimer: task runs delayMs from now and, when periodic, every delayMs after that until
  // cancelled. Ids are never reused.
  virtual TimerId StartTimer(std::uint64_t delayMs, bool periodic, Task task) = 0;
  // CancelTimer: no further runs of the timer. Safe inside the timer's own task, for an id already
  // cancelled or fired, and for NO_TIMER.
  virtual void CancelTimer(TimerId id) = 0;
  // Now: milliseconds on this loop's monotonic clock.
  virtual std::uint64_t Now() const = 0;
  // Run: events until Stop() or until no work is left.
  virtual void Run() = 0;
  // RunUntil: events until done() holds (tested before and after every event), Stop(), no work
  // is left, or limitMs have passed on this loop's clock. Returns done().
  virtual bool RunUntil(const std::function<bool()>& done,
                        std::uint64_t limitMs = NO_TIME_LIMIT) = 0;
  // Stop: the running Run or RunUntil returns after the current event.
  virtual void Stop() = 0;
};

// SimulatedLoop: virtual time. Time stands still while events run and jumps to the next event's
// time between them; events due at the same time run in the order they were scheduled. Fully
// deterministic: nothing depends on the real clock.
class SimulatedLoop final : public EventLoop {
 public:
  explicit SimulatedLoop(std::uint64_t startMs = 0) : now_(startMs) {}

  void Post(Task task) override;
  TimerId StartTimer(std::uint64_t delayMs, bool periodic, Task task) override;
  void CancelTimer(TimerId id) override;
  std::uint64_t Now() const override { return now_; }
  void Run() override;
  bool RunUntil(const std::function<bool()>& done, std::uint64_t limitMs = NO_TIME_LIMIT) override;
  void Stop() override { stopping_ = true; }

  // RunFor: every event due within the next ms, then the clock stands at now + ms.
  void RunFor(std::uint64_t ms);
  // Events still scheduled (posted tasks and timers' next runs).
  std::size_t PendingEvents() const { return queue_.size(); }

 private:
  struct Event {
    std::uint64_t due;
    std::uint64_t order;  // FIFO among equal due times
    TimerId timer;        // NO_TIMER for a posted task
    Task task;            // posted tasks only; a timer's task lives in timers_
  };
  struct Later {
    bool operator()(const Event& a, const Event& b) const {
      return a.due != b.due ? a.due > b.due : a.order > b.order;
    }
  };
  struct Timer {
    std::uint64_t periodMs;
    bool periodic;
    Task task;
  };

  void Schedule(std::uint64_t due, TimerId timer, Task task);
  // RunOne: the next event if it is due by the deadline; false when none is.
  bool RunOne(std::uint64_t deadline);

  std::uint64_t now_;
  std::uint64_t nextOrder_ = 0;
  TimerId nextTimer_ = 1;
  bool stopping_ = false;
  std::priority_queue<Event, std::vector<Event>, Later> queue_;
  std::map<TimerId, Timer> timers_;
};

}  // namespace t7::runtime
