// Link control: opening with the INIT record, the supervision tick and its countdown, driver
// failures, leaving for a game and returning.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine_test_util.h"

namespace t7test {
namespace {

const std::string INIT_UNACKED = "Unable to connect: The INIT packet was not acknowledged.";
const std::string RETURN_FAILED =
    "Connection terminated: Unable to return to Kelvora for Windows after exiting your game.";
const std::string SERVICE_SILENT = "Connection terminated: The service has stopped responding.";
const std::string NO_RECORD = "Unable to connect: Couldn't read init packet from DB";
const std::string WRITE_FAILED = "Connection lost: Hardware driver not accepting data.";
const std::string HOST_SILENT = "Connection terminated: The host is no longer responding.";
const Bytes RETURN_BYTES = {0x5A, 0xC1, 0x4D, 0xB1, 0x47, 0x7F, 0x7F, 0x28, 0x02, 0x0D};

// SendInit with the fixtures' record and connection kind 0.
Lines InitSent(const Bytes& frame, bool notice) {
  return Seq("IDB_Get 1 335544326", Msg(34, 16), ALLOC, Written(frame, notice));
}
// Flush, callbacks and the tick timer (whose id the trace line does not show).
Lines ChannelTaken() {
  return Seq("Flush_Comm 1 0", "SetCommDataCallback OnCommData",
             "SetFatalErrorCallback OnFatalError", "CreateTimerEvent 1 3000 1 OnTick");
}

class ControlTest : public EngineTest {
 protected:
  std::size_t Writes(const Lines& trace) {
    return static_cast<std::size_t>(std::count_if(
        trace.begin(), trace.end(), [](const auto& l) { return l.rfind("Write_Comm", 0) == 0; }));
  }
};

// One life of a link walks every row of the table of state changes: each event leaves the link
// in the state the protocol gives it, which is the state its row names, from the row's state.
TEST_F(ControlTest, EveryStateChangeOfTheTableIsTheEnginesOwn) {
  using t7::LinkEvent;
  struct Step {
    LinkEvent event;
    std::function<void()> act;
    std::uint16_t state;  // the state after it
  };
  const Step steps[] = {
      {LinkEvent::kReset, [&] { ASSERT_EQ(engine().StartLink(), 1); }, t7::LINK_DOWN},
      {LinkEvent::kFirstAck, [&] { ASSERT_EQ(Feed(Svc(0x24, SEQ0, SEQ0)), 1); }, t7::LINK_UP},
      {LinkEvent::kLeaveForGame, [&] { engine().EnterGame(); }, t7::LINK_IN_GAME},
      {LinkEvent::kLineRelease, [&] { ASSERT_EQ(Feed(Svc(0x29, SEQ0, SEQ0, {1})), 1); },
       t7::LINK_DOWN},
      {LinkEvent::kReturn, [&] { ASSERT_EQ(engine().ResumeLink(), t7::RESUME_OK); },
       t7::LINK_RETURNING},
      {LinkEvent::kLinkRestore, [&] { ASSERT_EQ(Feed(Svc(0x29, SEQ0, SEQ0, {2})), 1); },
       t7::LINK_UP},
      {LinkEvent::kStop, [&] { engine().StopLink(true); }, t7::LINK_DOWN},
  };
  std::size_t walked = 0;
  for (const Step& step : steps) {
    const t7::LinkTransition& row = t7::TransitionOf(step.event);
    SCOPED_TRACE(row.where);
    // A row whose own reset comes first (a game, a return) starts from the reset's state.
    const bool resetsFirst =
        step.event == LinkEvent::kLeaveForGame || step.event == LinkEvent::kReturn;
    if (resetsFirst) {
      EXPECT_EQ(row.from, t7::TransitionOf(LinkEvent::kReset).to);
    } else if (row.from != t7::ANY_LINK_STATE) {
      EXPECT_EQ(link().linkState, row.from);
    }
    step.act();
    EXPECT_EQ(link().linkState, step.state);
    EXPECT_EQ(row.to, step.state);
    ++walked;
  }
  EXPECT_EQ(walked, std::size(t7::LINK_TRANSITIONS));
  Take();
}

TEST_F(ControlTest, StartLinkInItsOrder) {
  link().initFlags = 0x0102;
  EXPECT_EQ(engine().StartLink(), 1);
  EXPECT_EQ(Take(), Seq(Msg(34, 15), ChannelTaken(), InitSent(InitFrame(0x0102, 1), true)));
  EXPECT_EQ(link().linkState, t7::LINK_DOWN);
  EXPECT_EQ(link().commHandle, HANDLE);
  EXPECT_EQ(link().tickTimer, TICK_TIMER);
  EXPECT_EQ(link().inFlightQueue.count, 1);
  EXPECT_EQ(link().responseCountdown, 40);
}

TEST_F(ControlTest, StartLinkWithoutAChannel) {
  h.config().commHandle = 0;
  link().txSeq = 40;
  link().linkState = t7::LINK_UP;
  EXPECT_EQ(engine().StartLink(), 0);
  EXPECT_EQ(Take(), Lines{Msg(34, 15)});
  EXPECT_EQ(link().txSeq, 127u);  // reset all the same
  EXPECT_EQ(link().linkState, t7::LINK_DOWN);
  EXPECT_TRUE(h.host().timers().empty());
  EXPECT_EQ(h.host().commCallback(), nullptr);
}

TEST_F(ControlTest, UnreadableOrOverlongRecordEndsTheLink) {
  struct Case {
    const char* name;
    std::optional<Bytes> record;
  };
  const Case cases[] = {{"no record", std::nullopt}, {"129 bytes", InitRecord(129)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.config().db = c.record;
    EXPECT_EQ(engine().StartLink(), 1);
    const std::uint32_t tick = link().tickTimer;
    EXPECT_EQ(Take(), Seq(Msg(34, 15), ChannelTaken(), "IDB_Get 1 335544326",
                          Terminated(NO_RECORD, tick, 0)));
    EXPECT_EQ(link().commHandle, 0u);
  }
}

TEST_F(ControlTest, RecordOfTheBuffersSizeIsSentWhole) {
  h.config().db = InitRecord(128);
  EXPECT_EQ(engine().StartLink(), 1);
  ASSERT_EQ(link().inFlightQueue.count, 1);
  EXPECT_EQ(Hex(link().inFlightQueue.head->bytes, link().inFlightQueue.head->length),
            Hex(Mod(0x23, 127, 127, InitPayload(0, 1, 128))));
}

TEST(SendInit, SpeedCodeByConnectionKindAndLineSpeed) {
  struct Case {
    std::int32_t kind;
    std::int32_t speed;
    std::uint8_t code;
  };
  const Case cases[] = {{10, 33600, 25}, {10, 32000, 26}, {10, 300, 10}, {10, 56000, 36},
                        {10, 61333, 40}, {10, 1200, 11},  {10, 1234, 1}, {10, 0, 1},
                        {20, 33600, 2},  {0, 33600, 1},   {11, 300, 1}};
  for (const Case& c : cases) {
    t7::testhost::EngineHarness fresh;
    fresh.config().db = InitRecord();
    fresh.config().kind = c.kind;
    fresh.config().speed = c.speed;
    ASSERT_EQ(fresh.engine().StartLink(), 1);
    Lines expected = Seq(Msg(34, 15), ChannelTaken(), "IDB_Get 1 335544326", Msg(34, 16));
    if (c.kind == 10) expected.push_back(Msg(34, 17));
    Append(expected, Seq(ALLOC, Written(InitFrame(0, c.code), true)));
    EXPECT_EQ(fresh.TakeTrace(), expected) << c.kind << "/" << c.speed;
    fresh.engine().StopLink(true);
    EXPECT_EQ(fresh.LeakReport(), "");
  }
}

TEST_F(ControlTest, FlagsWordGoesLowByteFirstToOffsets18And19) {
  link().initFlags = 0xA55A;
  ASSERT_EQ(engine().StartLink(), 1);
  const t7::QueuedFrame* init = link().inFlightQueue.head;
  ASSERT_NE(init, nullptr);
  EXPECT_EQ(init->bytes[26], 0x5A);
  EXPECT_EQ(init->bytes[27], 0xA5);
}

TEST_F(ControlTest, StartLinkOverAnOpenLinkStopsItFirst) {
  Up();
  EXPECT_EQ(engine().StartLink(), 1);
  EXPECT_EQ(Take(), Seq("SetCommDataCallback none", "SetFatalErrorCallback none", TimerDeleted(1),
                        STOPPED_MSG, Msg(34, 15), ChannelTaken(), InitSent(InitFrame(), true)));
  ASSERT_EQ(h.host().timers().size(), 1u);  // no tick timer left out of reach
  EXPECT_EQ(h.host().timers()[0].id, 3u);
  EXPECT_EQ(link().tickTimer, 3u);
}

TEST_F(ControlTest, TickByCountdownValue) {
  struct Case {
    std::int32_t before;
    std::int32_t after;
    bool probe;
  };
  const Case cases[] = {{-1, -1, false}, {0, -1, false}, {5, 4, true},   {4, 3, false},
                        {3, 2, false},   {9, 8, true},   {37, 36, true}, {40, 39, false}};
  Ready();
  for (const Case& c : cases) {
    link().responseCountdown = c.before;
    ASSERT_TRUE(h.FireTick());
    EXPECT_EQ(link().responseCountdown, c.after) << c.before;
    EXPECT_EQ(Writes(Take()), c.probe ? 1u : 0u) << c.before;
  }
}

// A late tick: the host delivers an event of tick timer 1 (context: handle 1) after the engine
// deleted it. Hosts differ in the values a timer event brings, so they tell nothing: once a
// channel is held again, by any opening, the old timer's tick counts as the new link's own.
TEST_F(ControlTest, LateTicksAreHarmlessOnceTheirChannelIsGone) {
  struct Case {
    const char* name;
    std::function<void()> since;  // from an open link to the tick
    t7::HostWord first, second;   // the values the tick brings
    bool acts;
  };
  const Case cases[] = {
      {"the live timer", [] {}, 1, 1, true},
      {"the live timer, other values", [] {}, 0, 9, true},
      {"after a stop", [&] { engine().StopLink(true); }, 1, 1, false},
      {"after a stop, one value 0", [&] { engine().StopLink(true); }, 1, 0, false},
      {"after a line release", [&] { Feed(Svc(0x29, 127, 127, {1})); }, 1, 1, false},
      {"after a reopening on another channel",
       [&] { h.config().commHandle = 7, engine().StartLink(); }, 1, 1, true},
      {"after a reopening on the same channel", [&] { engine().StartLink(); }, 1, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.config().commHandle = HANDLE;
    Ready();
    c.since();
    link().responseCountdown = 5;  // a tick that acts probes
    Take();
    t7::testhost::EngineHarness::Callbacks().onTick(c.first, c.second);
    EXPECT_EQ(link().responseCountdown, c.acts ? 4 : 5);
    EXPECT_EQ(Take().empty(), !c.acts);
    engine().StopLink(true);
    Take();
  }
}

TEST_F(ControlTest, ProbeAndLastTickByState) {
  struct Case {
    const char* name;
    std::uint16_t state;
    Lines probe;
    std::string text;
    std::size_t frees;
  };
  const Case cases[] = {
      {"down", t7::LINK_DOWN, InitSent(InitFrame(), true), INIT_UNACKED, 1},
      {"returning", t7::LINK_RETURNING, Written(RETURN_BYTES, true), RETURN_FAILED, 0},
      {"up", t7::LINK_UP, Written(Mod(0x26, 127, 127), true), SERVICE_SILENT, 0},
      {"in game", t7::LINK_IN_GAME, Written(Mod(0x26, 127, 127), true), SERVICE_SILENT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Countdown 5: the probe of the state; 1: the last probe, then the state's text.
    Ready();
    link().linkState = c.state;
    link().responseCountdown = 5;
    ASSERT_TRUE(h.FireTick());
    EXPECT_EQ(Take(), c.probe);
    engine().ResetLink();
    link().linkState = c.state;
    link().responseCountdown = 1;
    Take();
    ASSERT_TRUE(h.FireTick());
    EXPECT_EQ(Take(), Seq(c.probe, Terminated(c.text, link().tickTimer, c.frees)));
    EXPECT_FALSE(h.FireTick());  // the tick timer is gone
  }
}

TEST_F(ControlTest, SilentServiceGetsTenInitFramesInFortyTicks) {
  Open();
  std::size_t writes = 0;
  for (int tick = 1; tick <= 39; ++tick) {
    ASSERT_TRUE(h.FireTick());
    const std::size_t w = Writes(Take());
    EXPECT_EQ(w, tick % 4 == 0 ? 1u : 0u) << tick;
    writes += w;
  }
  ASSERT_TRUE(h.FireTick());
  const Lines last = Take();
  // The tenth INIT frame, then the end; every INIT frame still in flight is released.
  EXPECT_EQ(last, Seq(InitSent(InitFrame(), false), Terminated(INIT_UNACKED, TICK_TIMER, 11)));
  EXPECT_EQ(writes + 1, 10u);
  EXPECT_FALSE(h.FireTick());
}

TEST_F(ControlTest, AProbeThatEndedTheLinkEndsTheTick) {
  struct Case {
    const char* name;
    std::uint16_t state;
    bool noRecord;
    std::string text;
  };
  const Case cases[] = {{"unreadable record", t7::LINK_DOWN, true, NO_RECORD},
                        {"refused INIT write", t7::LINK_DOWN, false, WRITE_FAILED},
                        {"refused heartbeat", t7::LINK_UP, false, WRITE_FAILED},
                        {"refused RETURN_FRAME", t7::LINK_RETURNING, false, WRITE_FAILED},
                        {"twelfth heartbeat", t7::LINK_UP, true, HOST_SILENT}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    h.config().db = InitRecord();
    h.config().writeOk = true;
    Ready();
    link().linkState = c.state;
    link().responseCountdown = 1;
    const bool heartbeatLimit = c.text == HOST_SILENT;
    if (heartbeatLimit) link().heartbeatMisses = 11;
    if (c.noRecord && !heartbeatLimit) h.config().db.reset();
    h.config().writeOk = c.noRecord;
    ASSERT_TRUE(h.FireTick());
    const Lines trace = Take();
    EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                            [](const auto& l) { return l.rfind("DiagString 23", 0) == 0; }),
              1);
    EXPECT_EQ(
        std::count_if(trace.begin(), trace.end(),
                      [](const auto& l) { return l.rfind("SendToolMessage 1 13 1", 0) == 0; }),
        1);
    EXPECT_NE(
        std::find(trace.begin(), trace.end(), "SendToolMessage 1 13 1 " + Quoted(c.text) + " 1"),
        trace.end());
  }
  h.config().writeOk = true;
}

TEST_F(ControlTest, FatalErrorLogsTheDriverTextAndEndsTheLinkWithIt) {
  Up();
  EXPECT_EQ(h.Fatal("Port closed by driver"), 0);  // the alert's result
  EXPECT_EQ(Take(), Seq("DiagString 18 \"Port closed by driver\"",
                        Terminated("Port closed by driver", TICK_TIMER, 0)));
}

TEST_F(ControlTest, EnterGameResetsAndSendsTheGameFrame) {
  Up();
  SendN(2);
  link().rxSeq = 40;
  Take();
  EXPECT_EQ(engine().EnterGame(), 1);
  EXPECT_EQ(Take(), Seq(Frees(2), Written(Mod(0x28, 127, 127, {1}), true)));
  EXPECT_EQ(link().linkState, t7::LINK_IN_GAME);
  EXPECT_EQ(link().responseCountdown, -1);
  EXPECT_EQ(link().commHandle, HANDLE);  // channel, callbacks and tick kept
  EXPECT_NE(h.host().commCallback(), nullptr);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(h.FireTick());
  EXPECT_EQ(Take(), Lines{});  // nothing probed until a DATA frame is written
}

TEST_F(ControlTest, ResumeLinkTakesTheChannelBackAndWritesTheReturnFrame) {
  Ready();
  engine().EnterGame();
  ASSERT_EQ(Feed(Svc(0x29, 127, 127, {1})), 1);  // the service releases the line
  EXPECT_EQ(link().commHandle, 0u);
  Take();
  EXPECT_EQ(engine().ResumeLink(), 1);
  EXPECT_EQ(Take(), Seq(Msg(34, 7), Msg(34, 15), ChannelTaken(), Written(RETURN_BYTES, true)));
  EXPECT_EQ(link().linkState, t7::LINK_RETURNING);
  EXPECT_EQ(link().responseCountdown, -1);
  EXPECT_EQ(link().txSeq, 127u);
  // Nothing is probed until a DATA frame is written; then RETURN_FRAME every fourth tick.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(h.FireTick());
  EXPECT_EQ(Take(), Lines{});
  SendN(1);
  Take();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.FireTick());
  EXPECT_EQ(Take(), Written(RETURN_BYTES));
}

TEST_F(ControlTest, ResumeLinkOverAHeldChannelStopsTheLinkFirst) {
  Up();
  EXPECT_EQ(engine().ResumeLink(), 1);
  EXPECT_EQ(Take(), Seq(Msg(34, 7), "SetCommDataCallback none", "SetFatalErrorCallback none",
                        TimerDeleted(1), STOPPED_MSG, Msg(34, 15), ChannelTaken(),
                        Written(RETURN_BYTES, true)));
  ASSERT_EQ(h.host().timers().size(), 1u);
  EXPECT_EQ(h.host().timers()[0].id, 3u);
}

TEST_F(ControlTest, RefusedResumeChangesNothing) {
  Up();
  SendN(1);
  Take();
  h.config().resume = -1;
  EXPECT_EQ(engine().ResumeLink(), 2);
  EXPECT_EQ(Take(), Lines{Msg(34, 7)});
  EXPECT_EQ(link().commHandle, HANDLE);
  EXPECT_EQ(link().linkState, t7::LINK_UP);
  EXPECT_EQ(link().inFlightQueue.count, 1);
}

TEST_F(ControlTest, ResumeWithoutAChannelResetsNothing) {
  Ready();
  engine().EnterGame();
  SendN(1);
  ASSERT_EQ(Feed(Svc(0x29, 127, 127, {1})), 1);  // released: no channel, LINK_DOWN
  Take();
  h.config().commHandle = 0;
  EXPECT_EQ(engine().ResumeLink(), 0);
  EXPECT_EQ(Take(), Seq(Msg(34, 7), Msg(34, 15)));
  EXPECT_EQ(link().linkState, t7::LINK_DOWN);
  EXPECT_EQ(link().txSeq, 16u);
  EXPECT_EQ(link().inFlightQueue.count, 1);
}

// No tick timer is left running out of
// reach, also when ID_COMM's handler, answering message 15, opens the link itself (message 3).
TEST_F(ControlTest, OpeningFromInsideTheChannelRequestLeavesOneTickTimer) {
  struct Case {
    const char* name;
    bool resume;
  };
  for (const Case& c : {Case{"StartLink", false}, Case{"ResumeLink", true}}) {
    SCOPED_TRACE(c.name);
    h.host().On(Msg(34, 15), [&] { engine().StartLink(); });
    EXPECT_EQ(c.resume ? engine().ResumeLink() : engine().StartLink(), 1);
    EXPECT_EQ(h.host().timers().size(), 1u);
    EXPECT_EQ(h.host().timers().back().id, link().tickTimer);
    engine().StopLink(true);
    EXPECT_TRUE(h.host().timers().empty());
    // Whatever was left, so that the next case starts clean.
    for (const auto& t : std::vector<t7::testhost::HostDouble::Timer>(h.host().timers())) {
      h.host().DeleteTimerEvent(t.id);
    }
    Take();
  }
}

// A host that hands over waiting input
// as soon as the receive callback is installed, and that input ends the link ("NO CARRIER"):
// the opening then leaves no tick timer running for a link that has ended.
TEST_F(ControlTest, LinkEndedByInputDeliveredAtInstallationLeavesNoTickTimer) {
  h.host().On("SetCommDataCallback OnCommData", [&] { EXPECT_EQ(Feed(Text("NO CARRIER")), -1); });
  engine().StartLink();
  EXPECT_EQ(link().commHandle, 0u);  // ended with "NO CARRIER"
  EXPECT_TRUE(h.host().timers().empty()) << "a tick timer runs out of reach";
  EXPECT_EQ(h.host().commCallback(), nullptr);
  EXPECT_EQ(h.host().fatalCallback(), nullptr);
  // Whatever was left, so that the teardown does not report it a second time.
  for (const auto& t : std::vector<t7::testhost::HostDouble::Timer>(h.host().timers())) {
    h.host().DeleteTimerEvent(t.id);
  }
}

// An opening made from inside the installation of the
// callbacks (the same channel handle again) leaves one tick timer, and none after the stop.
TEST_F(ControlTest, OpeningFromInsideTheInstallationLeavesOneTickTimer) {
  for (const char* during : {"Flush_Comm 1 0", "SetCommDataCallback OnCommData",
                             "SetFatalErrorCallback OnFatalError", "CreateTimerEvent 1 3000"}) {
    SCOPED_TRACE(during);
    h.host().On(during, [&] { engine().StartLink(); });
    engine().StartLink();
    EXPECT_EQ(h.host().timers().size(), 1u);
    engine().StopLink(true);
    EXPECT_TRUE(h.host().timers().empty());
    // Whatever was left, so that the next case starts clean.
    for (const auto& t : std::vector<t7::testhost::HostDouble::Timer>(h.host().timers())) {
      h.host().DeleteTimerEvent(t.id);
    }
    Take();
  }
}

// A stop made from inside ResumeLink's
// reset (here inside the deletion of a frame timer that was still running after the line's
// release) leaves no tick timer and no callbacks for a link that is not open.
TEST_F(ControlTest, StopFromInsideTheReturnsResetLeavesNothingRunning) {
  Ready();
  engine().EnterGame();
  // The release, and in the same chunk the start of a frame: its timer outlives the release.
  ASSERT_EQ(Feed(Cat({Svc(0x29, 127, 127, {1}), Bytes{0x5A, 0x11}})), 1);
  ASSERT_EQ(link().commHandle, 0u);
  ASSERT_NE(link().frameTimer, 0u);
  Take();
  h.host().On(TimerDeleted(link().frameTimer), [&] { engine().StopLink(true); });
  engine().ResumeLink();
  if (link().commHandle == 0) {
    EXPECT_TRUE(h.host().timers().empty()) << "a tick timer runs for a link that is not open";
    EXPECT_EQ(h.host().commCallback(), nullptr);
    EXPECT_EQ(h.host().fatalCallback(), nullptr);
  } else {
    EXPECT_EQ(h.host().timers().size(), 1u);
  }
  // Whatever was left, so that the teardown does not report it a second time.
  for (const auto& t : std::vector<t7::testhost::HostDouble::Timer>(h.host().timers())) {
    if (link().commHandle == 0) h.host().DeleteTimerEvent(t.id);
  }
}

}  // namespace
}  // namespace t7test
