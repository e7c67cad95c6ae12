// asio_loop.cpp: the event loop on Asio's io_context and std::chrono::steady_clock.
#include "runtime/asio_loop.h"

#include <asio/post.hpp>
#include <chrono>
#include <utility>

namespace t7::runtime {

// Runs posted tasks, timers and channel I/O one handler at a time on the thread that calls Run or
// RunUntil. StartTimer files a shared Timer under a fresh id and Arm waits on it. When it expires,
// the handler rearms or removes the timer, then runs its task. CancelTimer and the destructor flag
// a timer before dropping it from the map, since a pending handler still shares it.
struct AsioLoop::Timer {
  Timer(asio::io_context& context, TimerId timerId, std::uint64_t ms, bool repeat, Task work)
      : timer(context), id(timerId), periodMs(ms), periodic(repeat), task(std::move(work)) {}
  asio::steady_timer timer;
  TimerId id;
  std::uint64_t periodMs;
  bool periodic;
  Task task;
  bool cancelled = false;
};

AsioLoop::AsioLoop() = default;

AsioLoop::~AsioLoop() {
  for (auto& [id, timer] : timers_) timer->cancelled = true;
  timers_.clear();
}

std::span<std::uint8_t> AsioLoop::ReadBuffer() {
  if (readBuffer_.empty()) readBuffer_.resize(LOOP_READ_BUFFER_BYTES);
  return readBuffer_;
}

void AsioLoop::Post(Task task) {
  asio::post(context_, std::move(task));
}

std::uint64_t AsioLoop::Now() const {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  return static_cast<std::uint64_t>(
      duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

TimerId AsioLoop::StartTimer(std::uint64_t delayMs, bool periodic, Task task) {
  const TimerId id = nextTimer_++;
  auto timer = std::make_shared<Timer>(context_, id, delayMs, periodic, std::move(task));
  timers_.emplace(id, timer);
  timer->timer.expires_after(std::chrono::milliseconds(delayMs));
  Arm(timer);
  return id;
}

void AsioLoop::Arm(const std::shared_ptr<Timer>& timer) {
  // The handler holds the timer, so a cancelled one lives until its handler has run.
  timer->timer.async_wait([this, timer](const asio::error_code& error) {
    // Cancelling cannot recall a handler already queued with success, so the flag is checked as
    // well as the error.
    if (error || timer->cancelled) return;
    if (timer->periodic) {
      // From the planned expiry, not from now: the period does not drift.
      timer->timer.expires_at(timer->timer.expiry() + std::chrono::milliseconds(timer->periodMs));
      // Rearmed before the task runs, so a CancelTimer from inside the task also ends this new
      // wait. With a 100 ms period, a run due at 1000 but made at 1030 is followed by one due at
      // 1100.
      Arm(timer);
    } else {
      timer->cancelled = true;
      timers_.erase(timer->id);
    }
    ++timerRuns_;
    Task task = timer->task;  // the task may cancel its own timer
    task();
  });
}

void AsioLoop::CancelTimer(TimerId id) {
  auto found = timers_.find(id);
  if (found == timers_.end()) return;
  found->second->cancelled = true;
  found->second->timer.cancel();
  timers_.erase(found);
}

void AsioLoop::Run() {
  stopping_ = false;
  // A context that ran out of work stays stopped, and run_one would return 0 at once without this.
  context_.restart();
  while (!stopping_ && context_.run_one() != 0) {
  }
}

bool AsioLoop::RunUntil(const std::function<bool()>& done, std::uint64_t limitMs) {
  stopping_ = false;
  context_.restart();
  const auto start = std::chrono::steady_clock::now();
  while (!done()) {
    if (stopping_) return false;
    if (limitMs == NO_TIME_LIMIT) {
      if (context_.run_one() == 0) return done();
      continue;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto limit = std::chrono::milliseconds(limitMs);
    if (elapsed >= limit) return false;
    // With a limit of 50 ms and 20 elapsed, this waits at most 30.
    context_.run_one_for(limit - elapsed);
    // Tells running out of work from a timed-out wait, which goes round to check done and the
    // limit again.
    if (context_.stopped()) return done();
  }
  return true;
}

}  // namespace t7::runtime
