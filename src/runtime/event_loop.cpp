// event_loop.cpp: SimulatedLoop, the event loop on virtual time.
#include "runtime/event_loop.h"

#include <utility>

namespace t7::runtime {

void SimulatedLoop::Schedule(std::uint64_t due, TimerId timer, Task task) {
  queue_.push(Event{due, nextOrder_++, timer, std::move(task)});
}

void SimulatedLoop::Post(Task task) {
  // Due at the current time, so it runs before the clock moves, behind events already queued for
  // this moment.
  Schedule(now_, NO_TIMER, std::move(task));
}

TimerId SimulatedLoop::StartTimer(std::uint64_t delayMs, bool periodic, Task task) {
  const TimerId id = nextTimer_++;
  timers_.emplace(id, Timer{delayMs, periodic, std::move(task)});
  // The queued event carries no task, just the id that RunOne looks up in timers_.
  Schedule(now_ + delayMs, id, {});
  return id;
}

void SimulatedLoop::CancelTimer(TimerId id) {
  // The timer's event stays queued, and counted by PendingEvents, until RunOne meets it and drops
  // it.
  timers_.erase(id);
}

bool SimulatedLoop::RunOne(std::uint64_t deadline) {
  // Events of cancelled timers are dropped here, without moving the clock.
  while (!queue_.empty()) {
    const Event& top = queue_.top();
    if (top.timer != NO_TIMER && timers_.count(top.timer) == 0) {
      queue_.pop();
      continue;
    }
    if (top.due > deadline) return false;
    // Copied before the pop, which ends the reference to the top.
    Event event = top;
    queue_.pop();
    now_ = event.due;
    if (event.timer == NO_TIMER) {
      event.task();
      return true;
    }
    auto found = timers_.find(event.timer);
    Timer& timer = found->second;
    if (timer.periodic) {
      // Queued before the task runs, so a task that cancels its own timer leaves an event that is
      // dropped later.
      Schedule(now_ + timer.periodMs, event.timer, {});
    }
    // A copy runs, so that the task may cancel its own timer (which destroys the original).
    Task task = timer.task;
    // This ends the reference timer, so the copy of its task has to come first.
    if (!timer.periodic) timers_.erase(found);
    task();
    return true;
  }
  return false;
}

void SimulatedLoop::Run() {
  stopping_ = false;
  while (!stopping_ && RunOne(NO_TIME_LIMIT)) {
  }
}

bool SimulatedLoop::RunUntil(const std::function<bool()>& done, std::uint64_t limitMs) {
  stopping_ = false;
  // A sum that would overflow counts as no limit.
  const std::uint64_t deadline =
      limitMs == NO_TIME_LIMIT || now_ > NO_TIME_LIMIT - limitMs ? NO_TIME_LIMIT : now_ + limitMs;
  while (!done()) {
    if (stopping_) return false;
    if (!RunOne(deadline)) {
      // With now 100, limit 50 and the next event at 180, the clock ends at 150; done() is asked
      // again because it may depend on the time.
      if (deadline != NO_TIME_LIMIT && now_ < deadline) now_ = deadline;
      return done();
    }
  }
  return true;
}

void SimulatedLoop::RunFor(std::uint64_t ms) {
  RunUntil([] { return false; }, ms);
}

}  // namespace t7::runtime
