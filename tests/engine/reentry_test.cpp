// Re-entry at every host call: inside the n-th call that the engine makes to its host, a host
// handler stops the link, resets it, reopens it, sends data, feeds comm input or ends the module.
// For every n and every such action a whole session must leave the queues linked and counted,
// the window within 16, at most one tick and one frame timer (none that the link no longer
// reaches), received blocks delivered once each and in order, and nothing allocated or running at
// the end. Under the sanitize build a use after free or an overread fails the test as well.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "engine_test_util.h"
#include "link/frame.h"

namespace t7test {
namespace {

using t7::HostCallback;
using t7::HostWord;
using t7::testhost::HostDouble;

// CountingHost: the recording double, and an action run once inside the at-th host call (after
// the call has taken effect, as the double's own rules run).
class CountingHost : public t7::HostServices {
 public:
  HostDouble d;
  long calls = 0;
  long at = -1;
  std::function<void()> action;
  std::vector<std::uint32_t> deliveries;  // the tokens, in the order delivered

  std::int32_t RegisterHandler(std::uint32_t c, std::uint32_t t, t7::ToolHandler h, HostWord a,
                               HostWord b) override {
    return After(d.RegisterHandler(c, t, h, a, b));
  }
  std::int32_t UnregisterHandler(std::uint32_t c, std::uint32_t t, t7::ToolHandler h) override {
    return After(d.UnregisterHandler(c, t, h));
  }
  std::int32_t SendToolMessage(std::uint32_t c, std::uint32_t dest, std::uint32_t msg,
                               std::int32_t* cell, std::uint32_t argc,
                               const HostWord* args) override {
    const std::int32_t r = d.SendToolMessage(c, dest, msg, cell, argc, args);
    if (c == t7::CLASS_TOKEN) deliveries.push_back(msg);
    return After(r);
  }
  std::int32_t PostToolMessage(std::uint32_t c, std::uint32_t dest, std::uint32_t msg,
                               std::uint32_t argc, const HostWord* args) override {
    return After(d.PostToolMessage(c, dest, msg, argc, args));
  }
  void SetCommDataCallback(t7::CommDataCallback cb) override {
    d.SetCommDataCallback(cb);
    Hit();
  }
  void SetFatalErrorCallback(t7::FatalErrorCallback cb) override {
    d.SetFatalErrorCallback(cb);
    Hit();
  }
  std::uint32_t Write_Comm(std::uint32_t h, const std::uint8_t* b, std::uint32_t n) override {
    return After(d.Write_Comm(h, b, n));
  }
  void Flush_Comm(std::uint32_t h, std::uint32_t z) override {
    d.Flush_Comm(h, z);
    Hit();
  }
  std::uint32_t CreateTimerEvent(std::uint32_t one, std::uint32_t period, HostWord ctx,
                                 t7::TimerCallback cb) override {
    return After(d.CreateTimerEvent(one, period, ctx, cb));
  }
  void DeleteTimerEvent(std::uint32_t id) override {
    d.DeleteTimerEvent(id);
    Hit();
  }
  void* IDB_Get(std::uint32_t one, std::uint32_t id, void* b, std::uint32_t* len,
                std::uint32_t z) override {
    return After(d.IDB_Get(one, id, b, len, z));
  }
  void* TaggedAlloc(const char* tag, std::uint32_t size, std::uint32_t z) override {
    return After(d.TaggedAlloc(tag, size, z));
  }
  std::int32_t TaggedFree(const char* tag, void* block) override {
    Hit();  // before: the block is still the engine's to look at
    return d.TaggedFree(tag, block);
  }
  void DiagString(std::uint32_t c, const char* t) override {
    d.DiagString(c, t);
    Hit();
  }
  void DiagEvent(std::uint32_t c, const void* b, std::uint32_t n) override {
    d.DiagEvent(c, b, n);
    Hit();
  }
  void DiagDetail(std::uint32_t c, const void* h, std::uint32_t hn, const void* b,
                  std::uint32_t n) override {
    d.DiagDetail(c, h, hn, b, n);
    Hit();
  }
  void DiagFormat(std::uint32_t two, std::uint32_t ctx, const char* f, std::uint32_t argc,
                  const HostWord* args) override {
    d.DiagFormat(two, ctx, f, argc, args);
    Hit();
  }
  std::uint32_t GetTickCount() override { return After(d.GetTickCount()); }

 private:
  template <class T>
  T After(T result) {
    Hit();
    return result;
  }
  void Hit() {
    if (calls++ != at || !action) return;
    const std::function<void()> run = std::move(action);
    action = nullptr;
    run();
  }
};

t7::Engine* current = nullptr;
std::int32_t T7_CALL OnComm(const std::uint8_t* b, std::uint32_t n) {
  return current->OnCommData(b, n);
}
std::int32_t T7_CALL OnFatal(HostWord, const char* text) {
  return current->OnFatalError(text);
}
void T7_CALL OnTickCb(HostWord first, HostWord second) {
  current->OnTick(first, second);
}
void T7_CALL OnFrameTimerCb(HostWord, HostWord) {
  current->OnFrameTimer();
}
const t7::EngineCallbacks CALLBACKS = {&OnComm, &OnFatal, &OnTickCb, &OnFrameTimerCb};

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

long Session(Shape shape, long at, Action action, std::vector<std::string>& problems) {
  CountingHost host;
  host.d.config().db = InitRecord();
  host.at = at;
  t7::Engine e(host, CALLBACKS);
  current = &e;
  const Bytes one = {0x31};
  const HostCallback sent = host.d.NamedCallback("sent");
  const HostCallback acked = host.d.NamedCallback("acked");
  auto comm = [&](const Bytes& b) {
    if (host.d.commCallback() != nullptr) {
      host.d.commCallback()(b.data(), static_cast<std::uint32_t>(b.size()));
    }
  };
  host.action = [&] {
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
  };
  auto check = [&](const char* step) {
    const t7::Link& l = e.link();
    auto linked = [](const t7::FrameQueue& q) {
      std::size_t n = 0;
      const t7::QueuedFrame* prev = nullptr;
      for (const t7::QueuedFrame* x = q.head; x != nullptr; x = x->next, ++n) {
        if (x->prev != prev) return false;
        prev = x;
      }
      return q.tail == prev && n == q.count;
    };
    std::size_t ticks = 0;
    std::size_t frameTimers = 0;
    for (const HostDouble::Timer& t : host.d.timers()) ++(t.period == 3000 ? ticks : frameTimers);
    std::string what;
    if (!linked(l.pendingQueue) || !linked(l.inFlightQueue) || !linked(l.receivedQueue)) {
      what += " queue links or count";
    }
    if (l.inFlightQueue.count > t7::WINDOW_SIZE) what += " window over 16";
    if (ticks > 1 || (l.commHandle == 0 && ticks != 0)) what += " tick timer out of reach";
    if (frameTimers > 1 || (l.frameTimer == 0 && frameTimers != 0)) what += " frame timer";
    if (!what.empty()) {
      problems.push_back("at " + std::to_string(at) + ", after " + step + ":" + what);
    }
  };
  auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) host.d.FireTimer("OnTick");
  };
  auto deliverPosted = [&] {
    while (std::optional<HostDouble::Posted> p = host.d.TakePosted()) {
      const auto cb = reinterpret_cast<HostCallback>(p->args[0]);
      if (cb != nullptr && e.TakePostedCallback(cb)) cb();
    }
  };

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
    host.d.FireTimer("OnFrameTimer");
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
    host.d.config().writeOk = false;
    ticks(4);
    host.d.config().writeOk = true;
    e.StartLink();
    if (host.d.fatalCallback() != nullptr) host.d.fatalCallback()(0, "Port closed");
    deliverPosted();
    e.StopLink(true);
    e.StopLink(true);  // a link opened from inside the first stop is open: this one ends it
    e.ReleaseReceived();
    check("the end");
  }
  // The session's own blocks (tokens from 0x100 on) reach the host once each, in order.
  std::uint32_t last = 0;
  for (std::uint32_t token : host.deliveries) {
    if (token < 0x100) continue;  // the actions' own
    if (token <= last) {
      problems.push_back("at " + std::to_string(at) + ": block " + std::to_string(token) +
                         " delivered out of order or twice");
    }
    last = token;
  }
  const std::string leak = host.d.LeakReport();
  if (!leak.empty()) problems.push_back("at " + std::to_string(at) + ": " + leak);
  current = nullptr;
  return host.calls;
}

class ReentryTest : public ::testing::TestWithParam<std::tuple<Shape, Action>> {};

TEST_P(ReentryTest, AtEveryHostCallOfASession) {
  std::vector<std::string> problems;
  const auto [shape, action] = GetParam();
  const long calls = Session(shape, -1, action, problems);
  ASSERT_EQ(problems, std::vector<std::string>{});
  ASSERT_GT(calls, 200);  // the session reached its end
  for (long at = 0; at < calls; ++at) Session(shape, at, action, problems);
  if (problems.size() > 5) problems.resize(5);  // the first few tell the story
  EXPECT_EQ(problems, std::vector<std::string>{});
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
      return std::string(shape) + "_" + ACTION_NAMES[static_cast<int>(std::get<1>(param.param))];
    });

}  // namespace
}  // namespace t7test
