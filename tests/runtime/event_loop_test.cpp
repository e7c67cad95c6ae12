// The two event loops: order of posted tasks, timers and their cancellation, bounded runs.
#include "runtime/event_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/asio_loop.h"

namespace t7::runtime {
namespace {

// Short periods keep the real-clock loop's tests quick; the simulated loop does not care.
constexpr std::uint64_t PERIOD_MS = 5;
// The most a test waits for its condition. The longest wait below is ten periods, 50 ms, so a loop
// that loses a task fails after two seconds instead of hanging.
constexpr std::uint64_t BOUND_MS = 2000;

// Each typed test is built once for every loop in Loops, so both must keep the same rules. The
// base class depends on the type parameter, which is why the tests reach the loop through this->.
template <typename Loop>
class EventLoopTest : public ::testing::Test {
 protected:
  Loop loop_;
};

using Loops = ::testing::Types<SimulatedLoop, AsioLoop>;
TYPED_TEST_SUITE(EventLoopTest, Loops);

TYPED_TEST(EventLoopTest, PostedTasksRunInOrderIncludingThosePostedFromATask) {
  std::vector<int> ran;
  auto& loop = this->loop_;
  loop.Post([&] {
    ran.push_back(1);
    // Tasks 2 and 3 are already queued when task 1 runs, so this one goes behind them. Running it
    // on the spot would give 1, 4, 2, 3.
    loop.Post([&] { ran.push_back(4); });
  });
  loop.Post([&] { ran.push_back(2); });
  loop.Post([&] { ran.push_back(3); });
  EXPECT_TRUE(loop.RunUntil([&] { return ran.size() == 4; }, BOUND_MS));
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3, 4}));
}

TYPED_TEST(EventLoopTest, PeriodicTimerCancelledInsideItsOwnTaskRunsNoMore) {
  auto& loop = this->loop_;
  int runs = 0;
  TimerId id = NO_TIMER;
  // The task captures id by reference, because the value is assigned only once StartTimer has
  // returned. A copy would still hold NO_TIMER.
  id = loop.StartTimer(PERIOD_MS, true, [&] {
    if (++runs == 3) loop.CancelTimer(id);
  });
  bool later = false;
  // This one-shot is due after ten periods, so a timer that survived its cancellation would have
  // time for a fourth run.
  loop.StartTimer(PERIOD_MS * 10, false, [&] { later = true; });
  EXPECT_TRUE(loop.RunUntil([&] { return later; }, BOUND_MS));
  EXPECT_EQ(runs, 3);
  loop.CancelTimer(id);  // again: nothing happens
  loop.CancelTimer(NO_TIMER);
  loop.CancelTimer(id + 1000);
}

TYPED_TEST(EventLoopTest, OneShotTimerRunsOnceAndItsIdMayBeCancelledAfterwards) {
  auto& loop = this->loop_;
  int runs = 0;
  const TimerId id = loop.StartTimer(PERIOD_MS, false, [&] { ++runs; });
  bool later = false;
  // Six periods leave room for a repeat, so the count of 1 shows that the timer really was a
  // one-shot.
  loop.StartTimer(PERIOD_MS * 6, false, [&] { later = true; });
  EXPECT_TRUE(loop.RunUntil([&] { return later; }, BOUND_MS));
  EXPECT_EQ(runs, 1);
  loop.CancelTimer(id);
}

TYPED_TEST(EventLoopTest, TimerCancelledBeforeItIsDueNeverRuns) {
  auto& loop = this->loop_;
  bool ran = false;
  const TimerId id = loop.StartTimer(PERIOD_MS, true, [&] { ran = true; });
  // The cancellation is itself a posted task. It runs as soon as the loop starts, ahead of the
  // timer's first due time, so the task must not run even once.
  loop.Post([&] { loop.CancelTimer(id); });
  bool later = false;
  loop.StartTimer(PERIOD_MS * 4, false, [&] { later = true; });
  EXPECT_TRUE(loop.RunUntil([&] { return later; }, BOUND_MS));
  EXPECT_FALSE(ran);
}

TYPED_TEST(EventLoopTest, StopInsideATaskEndsTheRun) {
  auto& loop = this->loop_;
  int runs = 0;
  // A periodic timer always leaves more work, so Run can return here only because of Stop.
  loop.StartTimer(PERIOD_MS, true, [&] {
    if (++runs == 2) loop.Stop();
  });
  loop.Run();
  EXPECT_EQ(runs, 2);
}

TYPED_TEST(EventLoopTest, RunUntilGivesUpAtItsLimit) {
  auto& loop = this->loop_;
  // The timer keeps the loop supplied with work, so the false answer comes from the limit and not
  // from a loop that ran dry.
  loop.StartTimer(PERIOD_MS, true, [] {});
  const std::uint64_t start = loop.Now();
  EXPECT_FALSE(loop.RunUntil([] { return false; }, PERIOD_MS * 4));
  EXPECT_GE(loop.Now() - start, PERIOD_MS * 4);
}

// At 3000 the tick and b are both due and run in the order they were started, and the post from b
// follows at the same time. At 6000 the one-shot goes first, because it was scheduled at time 0
// and the tick's second run only at 3000. RunFor includes events due exactly at its end.
TEST(SimulatedLoopTest, TimeJumpsToEventsAndEqualTimesRunInSchedulingOrder) {
  SimulatedLoop loop;
  std::vector<std::string> ran;
  loop.StartTimer(3000, true, [&] { ran.push_back("tick@" + std::to_string(loop.Now())); });
  loop.StartTimer(6000, false, [&] { ran.push_back("once@" + std::to_string(loop.Now())); });
  loop.StartTimer(3000, false, [&] {
    ran.push_back("b@" + std::to_string(loop.Now()));
    loop.Post([&] { ran.push_back("posted@" + std::to_string(loop.Now())); });
  });
  loop.RunFor(6000);
  EXPECT_EQ(ran, (std::vector<std::string>{"tick@3000", "b@3000", "posted@3000", "once@6000",
                                           "tick@6000"}));
  EXPECT_EQ(loop.Now(), 6000u);
}

TEST(SimulatedLoopTest, RunUntilStopsAtTheEventThatMakesItTrue) {
  SimulatedLoop loop;
  int ticks = 0;
  loop.StartTimer(3000, true, [&] { ++ticks; });
  EXPECT_TRUE(loop.RunUntil([&] { return ticks == 40; }));
  // Forty ticks of 3000 ms make 120000. The clock stands at the event that met the condition and
  // does not run on to a limit.
  EXPECT_EQ(loop.Now(), 120000u);
}

TEST(SimulatedLoopTest, RunEndsWhenNoWorkIsLeft) {
  SimulatedLoop loop;
  int runs = 0;
  // Only a one-shot is started, since a periodic timer would keep Run from ever finding the loop
  // empty.
  loop.StartTimer(10, false, [&] { ++runs; });
  loop.Run();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(loop.PendingEvents(), 0u);
}

}  // namespace
}  // namespace t7::runtime
