// Re-entry at every host call: inside the n-th call that the engine makes to its host, a host
// handler stops the link, resets it, reopens it, sends data, feeds comm input or ends the module.
// For every n and every such action a whole session must leave the queues linked and counted,
// the window within 16, at most one tick and one frame timer (none that the link no longer
// reaches), received blocks delivered once each and in order, and nothing allocated or running at
// the end. Under the sanitize build a use after free or an overread fails the test as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "engine_test_util.h"
#include "link/frame.h"
#include "testhost/link_invariants.h"

namespace t7test {
namespace {

using t7::HostCallback;
using t7::testhost::HostDouble;

enum class Action {
  kStopResetSend,
  kReopen,
  kResume,
  kReset,
  kSendMany,
  kFeedDataAndAck,
  kFeedNak,
  kFeedNoCarrier,
  kFeedReflection,
  kTick,
  kFrameTimer,
  kFatal,
  kEndModule,
};

// Session: one whole session with the action injected at host call `at` (-1: none). Returns the
// number of host calls made; problems found go to `problems`.
// The two sessions: a long opening with data both ways, a stalled frame, a game, a countdown,
// a hang-up, a refused write and a driver failure; and one with waiting frames through ACKs,
// heartbeats, a NAK, a forced ACK, a game with data, a line release with a frame begun after
// it, and a return.
enum class Shape { kLong, kWaiting };

// The tokens of the blocks delivered, in the order of the trace.
std::vector<std::uint32_t> DeliveredTokens(const Lines& trace) {
  const std::string delivery = "SendToolMessage 4 65281 ";
  std::vector<std::uint32_t> tokens;
  for (const std::string& line : trace) {
    if (line.compare(0, delivery.size(), delivery) != 0) continue;
    tokens.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(delivery.size()))));
  }
  return tokens;
}

// Failures: the n-th TaggedAlloc and the n-th Write_Comm of a session fail (0: none).
struct Failures {
  std::uint32_t alloc = 0;
  std::uint32_t write = 0;
};

// SessionCalls: how many host calls, allocations and writes a whole session made.
struct SessionCalls {
  long calls;
  std::uint32_t allocs;
  std::uint32_t writes;
};

std::uint32_t CountLines(const Lines& trace, const std::string& prefix) {
  return static_cast<std::uint32_t>(std::count_if(trace.begin(), trace.end(), [&](const auto& l) {
    return l.compare(0, prefix.size(), prefix) == 0;
  }));
}

SessionCalls Session(Shape shape, long at, Action action, std::vector<std::string>* problems,
                     Failures failures = {}) {
  t7::testhost::EngineHarness h;
  HostDouble& host = h.host();
  host.config().db = InitRecord();
  host.config().allocFail = failures.alloc;
  host.config().writeFail = failures.write;
  // The second shape's allocator hands a freed block out again, so a released element comes
  // back at its old address: a stale element is then told only by its serial.
  host.config().reuseFreed = shape == Shape::kWaiting;
  t7::Engine& e = h.engine();
  const Bytes one = {0x31};
  const HostCallback sent = host.NamedCallback("sent");
  const HostCallback acked = host.NamedCallback("acked");
  auto comm = [&](const Bytes& b) { h.Comm(b); };
  host.OnCall(static_cast<std::uint64_t>(at + 1), [&] {
    const auto rx = static_cast<std::uint8_t>(e.link().rxSeq);
    switch (action) {
      case Action::kStopResetSend:
        e.StopLink(true);
        e.EnterGame();
        e.SendData(one.data(), 1, sent, acked);
        break;
      case Action::kReopen:
        e.StartLink();
        break;
      case Action::kResume:
        e.ResumeLink();
        break;
      case Action::kReset:
        e.ResetLink();
        break;
      case Action::kSendMany:
        for (int i = 0; i < 20; ++i) e.SendData(one.data(), 1, sent, acked);
        break;
      case Action::kFeedDataAndAck:
        comm(Cat({Svc(0x20, t7::NextSeq(rx), 20, {0x09, 0x00, 0x01}), Svc(0x24, rx, 18)}));
        break;
      case Action::kFeedNak:
        comm(Svc(0x25, rx, 16, {1}));
        break;
      case Action::kFeedNoCarrier:
        comm(Text("NO CARRIER"));
        break;
      case Action::kFeedReflection:
        comm(Mod(0x24, 127, 127));
        break;
      case Action::kTick:
        e.OnTick(e.link().commHandle, 0);
        break;
      case Action::kFrameTimer:
        if (e.link().frameTimer != 0) e.OnFrameTimer();
        break;
      case Action::kFatal:
        e.OnFatalError("Port closed");
        break;
      case Action::kEndModule:
        e.StopLink(true);
        e.ReleaseReceived();
        break;
    }
  });
  auto check = [&](const char* step) {
    const std::string what =
        t7::testhost::QueueFault(e.link()) + t7::testhost::TimerFault(e.link(), host);
    if (!what.empty()) {
      problems->push_back("at " + std::to_string(at) + ", after " + step + ": " + what);
    }
  };
  auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) h.FireTick();
  };
  auto deliverPosted = [&] { h.DeliverPosted(); };

  const Bytes hi = {0x68, 0x69};
  if (shape == Shape::kWaiting) {
    e.StartLink();
    comm(Svc(0x24, 127, 127));
    for (int i = 0; i < 20; ++i) e.SendData(hi.data(), 2, sent, acked);
    check("sending past the window");
    comm(Svc(0x24, 127, 18));
    check("an ACK that makes room");
    ticks(4);
    check("a heartbeat that waiting frames replace");
    comm(Svc(0x25, 127, 18, {2}));
    check("a NAK");
    for (int i = 0; i < 9; ++i) {
      comm(Svc(0x20, static_cast<std::uint8_t>(16 + i), 20,
               {static_cast<std::uint8_t>(i), 0x01, 'x'}));
    }
    check("a forced ACK");
    deliverPosted();
    e.EnterGame();
    e.SendData(hi.data(), 2, sent, acked);
    ticks(8);
    check("data in a game");
    comm(Cat({Svc(0x29, 24, 16, {1}), Bytes{0x5A, 0x11}}));
    e.ResumeLink();
    e.SendData(hi.data(), 2, sent, acked);
    ticks(8);
    check("returning");
    comm(Svc(0x29, 127, 127, {2}));
    comm(Svc(0x24, 127, 16));
    check("restored");
    comm(Cat({Svc(0x20, 16, 16, {0x00, 0x02, 'y'}), Svc(0x26, 16, 16)}));
    deliverPosted();
    e.StopLink(true);
    e.StopLink(true);  // a link opened from inside the first stop is open: this one ends it
    e.ReleaseReceived();
    check("the end");
  } else {
    e.StartLink();
    check("opening");
    comm(Svc(0x24, 127, 127));
    check("the first ACK");
    for (int i = 0; i < 18; ++i) e.SendData(hi.data(), 2, sent, acked);
    check("sending past the window");
    deliverPosted();
    comm(Svc(0x20, 16, 18, {0x05, 0x01, 'o', 'k'}));
    check("data in");
    comm(Svc(0x25, 16, 18, {1}));
    check("a NAK");
    ticks(4);
    check("a heartbeat");
    comm(Cat({Text("OK\r"), Bytes{0x5A, 0x11, 0x22, 0x00, 0x20, 1, 2}}));
    h.FireFrameTimer();
    check("a stalled frame");
    comm(Svc(0x26, 16, 20));
    comm(Svc(0x24, 16, 30));
    check("heartbeat and ACK");
    e.EnterGame();
    comm(Svc(0x29, 16, 18, {1}));
    check("leaving for a game");
    e.ResumeLink();
    comm(Svc(0x29, 127, 127, {2}));
    e.SendData(hi.data(), 2, sent, acked);
    ticks(40);
    check("the countdown");
    e.StartLink();
    comm(Svc(0x24, 127, 127));
    e.SendData(hi.data(), 2, nullptr, nullptr);
    comm(Text("NO CARRIER"));
    check("hang-up");
    e.StartLink();
    host.config().writeOk = false;
    ticks(4);
    host.config().writeOk = true;
    e.StartLink();
    h.Fatal("Port closed");
    deliverPosted();
    e.StopLink(true);
    e.StopLink(true);  // a link opened from inside the first stop is open: this one ends it
    e.ReleaseReceived();
    check("the end");
  }
  // The session's own blocks (tokens from 0x100 on) reach the host once each, in order.
  std::uint32_t last = 0;
  for (std::uint32_t token : DeliveredTokens(host.lines())) {
    if (token < 0x100) continue;  // the actions' own
    if (token <= last) {
      problems->push_back("at " + std::to_string(at) + ": block " + std::to_string(token) +
                          " delivered out of order or twice");
    }
    last = token;
  }
  const std::string leak = host.LeakReport();
  if (!leak.empty()) problems->push_back("at " + std::to_string(at) + ": " + leak);
  return {static_cast<long>(host.HostCalls()), CountLines(host.lines(), "TaggedAlloc"),
          CountLines(host.lines(), "Write_Comm")};
}

class ReentryTest : public ::testing::TestWithParam<std::tuple<Shape, Action>> {};

TEST_P(ReentryTest, AtEveryHostCallOfASession) {
  std::vector<std::string> problems;
  const auto [shape, action] = GetParam();
  const long calls = Session(shape, -1, action, &problems).calls;
  ASSERT_EQ(problems, std::vector<std::string>{});
  ASSERT_GT(calls, 200);  // the session reached its end
  for (long at = 0; at < calls; ++at) Session(shape, at, action, &problems);
  if (problems.size() > 5) problems.resize(5);  // the first few tell the story
  EXPECT_EQ(problems, std::vector<std::string>{});
}

// The n-th allocation, then the n-th write, fails, for every n of a session without re-entry:
// each failure is handled where it happens, and the rest of the session still holds.
TEST(FailureSweep, EveryAllocationAndEveryWriteOfASessionMayFail) {
  for (Shape shape : {Shape::kLong, Shape::kWaiting}) {
    std::vector<std::string> problems;
    const SessionCalls whole = Session(shape, -1, Action::kTick, &problems);
    ASSERT_EQ(problems, std::vector<std::string>{});
    ASSERT_GT(whole.allocs, 20u);
    ASSERT_GT(whole.writes, 20u);
    const auto sweep = [&](const char* what, std::uint32_t count, bool alloc) {
      for (std::uint32_t n = 1; n <= count; ++n) {
        std::vector<std::string> found;
        Session(shape, -1, Action::kTick, &found, alloc ? Failures{n, 0} : Failures{0, n});
        for (const std::string& p : found) problems.push_back(what + std::to_string(n) + ": " + p);
      }
    };
    sweep("failed allocation ", whole.allocs, true);
    sweep("failed write ", whole.writes, false);
    if (problems.size() > 5) problems.resize(5);
    EXPECT_EQ(problems, std::vector<std::string>{});
  }
}

const char* const ACTION_NAMES[] = {
    "StopResetSend",  "Reopen",  "Resume",        "Reset",          "SendMany",
    "FeedDataAndAck", "FeedNak", "FeedNoCarrier", "FeedReflection", "Tick",
    "FrameTimer",     "Fatal",   "EndModule"};

INSTANTIATE_TEST_SUITE_P(
    Sessions, ReentryTest,
    ::testing::Combine(::testing::Values(Shape::kLong, Shape::kWaiting),
                       ::testing::Values(Action::kStopResetSend, Action::kReopen, Action::kResume,
                                         Action::kReset, Action::kSendMany, Action::kFeedDataAndAck,
                                         Action::kFeedNak, Action::kFeedNoCarrier,
                                         Action::kFeedReflection, Action::kTick,
                                         Action::kFrameTimer, Action::kFatal, Action::kEndModule)),
    [](const ::testing::TestParamInfo<std::tuple<Shape, Action>>& param) {
      const char* shape = std::get<0>(param.param) == Shape::kLong ? "Long" : "Waiting";
      return std::string(shape) + ACTION_NAMES[static_cast<int>(std::get<1>(param.param))];
    });

}  // namespace
}  // namespace t7test
