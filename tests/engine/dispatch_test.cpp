// Acting on valid received frames: acknowledgement, sequence acceptance, the frame types, and
// delivery to the host.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "engine_test_util.h"

namespace t7test {
namespace {

class DispatchTest : public EngineTest {
 protected:
  // Dispatch: a frame as the receiver hands it over, a zero byte in place of its end byte.
  void Dispatch(const Bytes& frame) {
    Bytes stored = frame;
    stored.back() = 0;
    engine().DispatchFrame(stored.data());
  }
  static Bytes Data(std::uint8_t seq, const Bytes& payload = {0x01, 0x00, 0x61},
                    std::uint8_t ack = SEQ0) {
    return Svc(0x20, seq, ack, payload);
  }
  // The frames sent by SendData, each with onAcked "a<seq>".
  std::vector<Bytes> SendAcked(int n) {
    std::vector<Bytes> frames;
    for (int i = 0; i < n; ++i) {
      const auto seq = static_cast<std::uint8_t>(link().txSeq == 127 ? 16 : link().txSeq + 1);
      const Bytes data = {static_cast<std::uint8_t>(0x61 + i)};
      EXPECT_EQ(engine().SendData(data.data(), 1, nullptr, Cb("a" + std::to_string(seq))), 1);
      frames.push_back(Mod(0x20, seq, static_cast<std::uint8_t>(link().rxSeq), data));
    }
    return frames;
  }
};

TEST_F(DispatchTest, DataSequenceAcceptanceAndTheSingleNak) {
  struct Step {
    std::uint8_t seq;
    enum { kAccepted, kNak, kSilent } outcome;
  };
  // After a reset 16 is expected. A repeat or a gap draws one NAK; while it is outstanding
  // further strays are dropped silently; the awaited frame clears it.
  const Step steps[] = {{17, Step::kNak}, {18, Step::kSilent},   {16, Step::kAccepted},
                        {16, Step::kNak}, {16, Step::kSilent},   {17, Step::kAccepted},
                        {17, Step::kNak}, {18, Step::kAccepted}, {20, Step::kNak}};
  Ready();
  bool first = true;
  std::uint8_t rxSeq = 127;
  std::size_t queued = 0;
  for (const Step& s : steps) {
    const Bytes frame = Data(s.seq);
    Dispatch(frame);
    Lines expected = {RecvLog(frame)};
    if (s.outcome == Step::kNak) {
      Append(expected, Written(Mod(0x25, 127, rxSeq, {2}), first));
      first = false;
    } else if (s.outcome == Step::kAccepted) {
      rxSeq = s.seq;
      ++queued;
      Append(expected, Seq(ALLOC, TICK));
      if (first) expected.push_back(ACTIVITY);
      first = false;
    }
    EXPECT_EQ(Take(), expected) << int{s.seq};
    EXPECT_EQ(link().rxSeq, rxSeq) << int{s.seq};
    EXPECT_EQ(link().nakOutstanding,
              s.outcome == Step::kNak || s.outcome == Step::kSilent ? 1u : 0u)
        << int{s.seq};
    EXPECT_EQ(link().receivedQueue.count, queued) << int{s.seq};
  }
}

TEST_F(DispatchTest, EighthDataFrameForcesAnAckOfItself) {
  Ready();
  for (int i = 0; i < 8; ++i) {
    const auto seq = static_cast<std::uint8_t>(16 + i);
    const Bytes frame = Data(seq);
    Dispatch(frame);
    Lines expected = {RecvLog(frame)};
    if (i == 7) Append(expected, Written(Mod(0x24, 127, 23)));
    Append(expected, Seq(ALLOC, TICK));
    if (i == 0) expected.push_back(ACTIVITY);
    EXPECT_EQ(Take(), expected) << i;
  }
  EXPECT_EQ(link().acksDue, 8);
}

TEST_F(DispatchTest, AFrameWrittenMeanwhileStartsTheCountAgain) {
  Ready();
  for (int i = 0; i < 7; ++i) Dispatch(Data(static_cast<std::uint8_t>(16 + i)));
  SendN(1);  // written: acksDue back to 8
  Take();
  for (int i = 7; i < 14; ++i) Dispatch(Data(static_cast<std::uint8_t>(16 + i)));
  const Lines trace = Take();
  EXPECT_EQ(std::count_if(trace.begin(), trace.end(),
                          [](const std::string& l) { return l.rfind("Write_Comm", 0) == 0; }),
            0);
  const Bytes frame = Data(30);
  Dispatch(frame);
  EXPECT_EQ(Take(), Seq(RecvLog(frame), Written(Mod(0x24, 16, 30)), ALLOC, TICK));
}

TEST_F(DispatchTest, ForcedAckGivesWayToWaitingFrames) {
  Ready();
  SendN(16);
  engine().SendData(Bytes{0x42}.data(), 1, nullptr, nullptr);  // waits: window full
  engine().RemoveFromQueue(link().inFlightQueue, link().inFlightQueue.head, true);
  for (int i = 0; i < 7; ++i) Dispatch(Data(static_cast<std::uint8_t>(16 + i)));
  Take();
  const Bytes frame = Data(23);
  Dispatch(frame);
  EXPECT_EQ(Take(), Seq(RecvLog(frame), Written(Mod(0x20, 32, 127, {0x42})), ALLOC, TICK));
}

TEST_F(DispatchTest, ProcessAckByAcknowledgeNumber) {
  struct Case {
    const char* name;
    std::uint8_t ack;
    int released;  // frames acknowledged, oldest first
    std::uint16_t lastAck;
    std::int32_t countdown;
  };
  const Case cases[] = {
      {"equal to lastAck", 127, 0, 127, 7},  // nothing at all, the countdown keeps running
      {"matching nothing", 50, 0, 127, 40},  // restarted: frames are in flight
      {"the third frame", 18, 3, 18, 40},    // two remain
      {"the last frame", 20, 5, 20, -1},     // none remain
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ready();
    const std::vector<Bytes> sent = SendAcked(5);
    link().responseCountdown = 7;
    link().heartbeatMisses = 6;
    Take();
    const Bytes frame = Svc(0x2B, 127, c.ack);  // FRAME_IGNORED: only its ack byte counts
    Dispatch(frame);
    Lines expected;
    for (int i = 0; i < c.released; ++i) {
      Append(expected, Seq("Callback a" + std::to_string(16 + i), FREE));
    }
    expected.push_back(RecvLog(frame));
    EXPECT_EQ(Take(), expected);
    EXPECT_EQ(link().inFlightQueue.count, 5 - c.released);
    EXPECT_EQ(link().lastAck, c.lastAck);
    EXPECT_EQ(link().responseCountdown, c.countdown);
    EXPECT_EQ(link().heartbeatMisses, 0);
    engine().StopLink(true);
    Take();
  }
}

TEST_F(DispatchTest, MatchingNothingWithNothingInFlightStopsTheCountdown) {
  Ready();
  link().responseCountdown = 9;
  Dispatch(Svc(0x2B, 127, 50));
  EXPECT_EQ(link().responseCountdown, -1);
}

TEST_F(DispatchTest, AcknowledgeByteCountsOnlyInLinkUp) {
  for (std::uint16_t state : {t7::LINK_DOWN, t7::LINK_RETURNING, t7::LINK_IN_GAME}) {
    Ready();
    SendAcked(2);
    link().linkState = state;
    Take();
    const Bytes frame = Svc(0x2B, 127, 17);
    Dispatch(frame);
    EXPECT_EQ(Take(), Lines{RecvLog(frame)}) << state;
    EXPECT_EQ(link().inFlightQueue.count, 2) << state;
    engine().StopLink(true);
    Take();
  }
}

// The first ACK brings the link up whatever its numbers, and releases the INIT frames it answers
// (they carry the number of its first acknowledge byte, so no later one would): an idle link is
// then not probed or given up.
TEST_F(DispatchTest, FirstAckBringsTheLinkUpAndReleasesTheInitFrames) {
  Open();                                                 // LINK_DOWN, INIT in flight
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(h.FireTick());  // a second INIT frame
  ASSERT_EQ(link().inFlightQueue.count, 2);
  Take();
  const Bytes frame = Svc(0x24, 90, 16);
  Dispatch(frame);
  EXPECT_EQ(Take(), Seq(RecvLog(frame), LINK_UP_MSG, FREE, FREE));
  EXPECT_EQ(link().linkState, t7::LINK_UP);
  EXPECT_EQ(link().nakOutstanding, 0u);
  EXPECT_EQ(link().inFlightQueue.count, 0);
  EXPECT_EQ(link().responseCountdown, -1);
  EXPECT_EQ(link().lastAck, 127);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(h.FireTick());
  EXPECT_EQ(Take(), Lines{});
  // A later ACK changes no state; its number is tested against rxSeq.
  const Bytes stray = Svc(0x24, 90, 127);
  Dispatch(stray);
  EXPECT_EQ(Take(), Seq(RecvLog(stray), Written(Mod(0x25, 127, 127, {2}))));
  EXPECT_EQ(link().linkState, t7::LINK_UP);
}

TEST_F(DispatchTest, AckOutsideLinkDownTestsItsNumber) {
  struct Case {
    std::uint16_t state;
    std::uint8_t seq;
    bool nak;
  };
  const Case cases[] = {{t7::LINK_UP, 127, false},        {t7::LINK_UP, 16, true},
                        {t7::LINK_RETURNING, 127, false}, {t7::LINK_RETURNING, 20, true},
                        {t7::LINK_IN_GAME, 127, false},   {t7::LINK_IN_GAME, 20, true}};
  for (const Case& c : cases) {
    Ready();
    link().linkState = c.state;
    link().activityDue = 1;  // no notice: keeps the expected lines short
    link().nakOutstanding = c.nak ? 0 : 1;
    const Bytes frame = Svc(0x24, c.seq, 127);
    Dispatch(frame);
    Lines expected = {RecvLog(frame)};
    if (c.nak) Append(expected, Written(Mod(0x25, 127, 127, {2})));
    EXPECT_EQ(Take(), expected) << c.state << "/" << int{c.seq};
    EXPECT_EQ(link().linkState, c.state);
    EXPECT_EQ(link().nakOutstanding, c.nak ? 1u : 0u);  // set by the NAK, cleared by a match
    engine().StopLink(true);
    Take();
  }
}

TEST_F(DispatchTest, AckSendsWaitingFrames) {
  Ready();
  const std::vector<Bytes> sent = SendN(16);
  engine().SendData(Bytes{0x42}.data(), 1, nullptr, nullptr);
  Take();
  const Bytes frame = Svc(0x24, 127, 16);  // acknowledges the first: room for the waiting one
  Dispatch(frame);
  EXPECT_EQ(Take(), Seq(FREE, RecvLog(frame), Written(Mod(0x20, 32, 127, {0x42}))));
}

TEST_F(DispatchTest, HeartbeatIsAlwaysAnswered) {
  struct Case {
    std::uint8_t seq;
    bool nakBefore;
    Bytes answer;
  };
  const Case cases[] = {
      {127, false, Mod(0x24, 127, 127)},
      {127, true, Mod(0x24, 127, 127)},
      {16, false, Mod(0x25, 127, 127, {2})},
      {16, true, Mod(0x25, 127, 127, {2})},  // the heartbeat cleared the flag first
  };
  for (const Case& c : cases) {
    Ready();
    link().activityDue = 1;
    link().nakOutstanding = c.nakBefore ? 1 : 0;
    const Bytes frame = Svc(0x26, c.seq, 127);
    Dispatch(frame);
    EXPECT_EQ(Take(), Seq(RecvLog(frame), Written(c.answer))) << int{c.seq} << c.nakBefore;
    engine().StopLink(true);
    Take();
  }
}

TEST_F(DispatchTest, NakRetransmitsInFlightThenSendsWaiting) {
  Ready();
  const std::vector<Bytes> sent = SendN(16);
  engine().SendData(Bytes{0x42}.data(), 1, nullptr, nullptr);
  link().nakOutstanding = 1;
  Take();
  const Bytes frame = Svc(0x25, 127, 16, {1});
  Dispatch(frame);  // its ack releases frame 16 first
  Lines expected = {FREE, RecvLog(frame)};
  for (std::size_t i = 1; i < sent.size(); ++i) Append(expected, Written(sent[i]));
  Append(expected, Written(Mod(0x20, 32, 127, {0x42})));
  EXPECT_EQ(Take(), expected);
  EXPECT_EQ(link().nakOutstanding, 1u);  // a NAK from the service changes no flag
}

TEST_F(DispatchTest, LineControlBySubcode) {
  struct Case {
    const char* name;
    Bytes payload;
    bool channel;
    Lines after;  // lines after the frame's log
    std::uint16_t state;
  };
  const Case cases[] = {
      {"release",
       {1},
       true,
       Seq("SetCommDataCallback none", "SetFatalErrorCallback none", TimerDeleted(1), Msg(34, 14),
           Msg(65281, 33)),
       t7::LINK_DOWN},
      {"release without a channel",
       {1},
       false,
       Seq("SetCommDataCallback none", "SetFatalErrorCallback none", Msg(34, 14), Msg(65281, 33)),
       t7::LINK_DOWN},
      {"restore", {2}, true, Seq(Msg(65281, 34)), t7::LINK_UP},
      {"empty payload", {}, true, {}, t7::LINK_IN_GAME},
      {"unknown subcode", {3}, true, {}, t7::LINK_IN_GAME},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ready();
    SendN(2);
    link().linkState = t7::LINK_IN_GAME;
    if (!c.channel) {
      link().commHandle = 0;
      h.host().DeleteTimerEvent(link().tickTimer);  // out of reach once the handle is gone
    }
    Take();
    const Bytes frame = Svc(0x29, 127, 127, c.payload);
    Dispatch(frame);
    EXPECT_EQ(Take(), Seq(RecvLog(frame), c.after));
    EXPECT_EQ(link().linkState, c.state);
    EXPECT_EQ(link().inFlightQueue.count, 2);  // queues and numbers stay
    EXPECT_EQ(link().txSeq, 17u);
    engine().StopLink(true);
    Take();
  }
}

// A handler of message 14 that comes back into the module finds the link down, as after a stop.
TEST_F(DispatchTest, LineReleaseIsDownBeforeItsHostCalls) {
  Ready();
  Take();
  std::vector<std::uint16_t> seen;
  const Bytes data = {0x61};
  std::int32_t sent = 0;
  for (const char* call : {"SetCommDataCallback none", "SendToolMessage 1 34 14"}) {
    h.host().On(call, [&] { seen.push_back(link().linkState); });
  }
  h.host().On("SendToolMessage 1 34 14",
              [&] { sent = engine().SendData(data.data(), 1, nullptr, nullptr); });
  ASSERT_EQ(Feed(Svc(0x29, 127, 127, {1})), 1);
  EXPECT_EQ(seen, (std::vector<std::uint16_t>{t7::LINK_DOWN, t7::LINK_DOWN}));
  EXPECT_EQ(sent, 2);  // refused: no frame for a channel that is gone
  EXPECT_EQ(link().inFlightQueue.count, 0);
}

// The acknowledge byte of a frame is applied before the frame is acted on. When an onAcked
// callback stops the link or opens it afresh, the frame belonged to the link that ended: it is
// logged as received but not acted on (a DATA frame is neither accepted nor delivered). A
// callback that only resets the link leaves the frame to the same link.
TEST_F(DispatchTest, AFrameWhoseAckEndedTheLinkIsNotActedOn) {
  struct Case {
    const char* name;
    std::function<void()> onAcked;
    bool delivered;
  };
  const Case cases[] = {
      {"the callback does nothing", [] {}, true},
      {"it stops the link", [&] { engine().StopLink(true); }, false},
      {"it opens the link afresh", [&] { engine().StartLink(); }, false},
      {"it ends the link", [&] { engine().OnFatalError("Port closed"); }, false},
      {"it leaves for a game", [&] { engine().EnterGame(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ready();
    SendAcked(1);
    Take();
    h.host().On("Callback a16", c.onAcked);
    const Bytes frame = Data(16, {0x01, 0x00, 0x61}, 16);
    ASSERT_EQ(Feed(frame), 1);
    const Lines trace = Take();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), RecvLog(frame)), 1);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), Delivery(1, {0x61})), c.delivered ? 1 : 0);
    engine().StopLink(true);
    Take();
  }
}

TEST_F(DispatchTest, UnexpectedTypesAreLoggedWithTheHostContext) {
  const t7::HostWord record[] = {0, 777, 0};
  engine().SetHostRecord(record);
  Ready();
  for (std::uint8_t type : Bytes{0x00, 0x05, 0x1F, 0x21, 0x22, 0x23, 0x27, 0x2A, 0x2C, 0x7F}) {
    const Bytes frame = Svc(type, 127, 127);
    Dispatch(frame);
    EXPECT_EQ(Take(), Seq(RecvLog(frame), "DiagFormat 2 777 \"Got unexpected packet type 0x%X\" " +
                                              std::to_string(type)))
        << int{type};
  }
  for (std::uint8_t type : Bytes{0x28, 0x2B}) {
    const Bytes frame = Svc(type, 127, 127, {1});
    Dispatch(frame);
    EXPECT_EQ(Take(), Lines{RecvLog(frame)}) << int{type};
  }
}

TEST_F(DispatchTest, DataInLinkDownIsAcceptedAndDelivered) {
  Open();
  const Bytes frame = Data(16, {0x07, 0x00, 0x61, 0x62});
  Dispatch(frame);
  engine().DeliverReceived();
  EXPECT_EQ(Take(), Seq(RecvLog(frame), ALLOC, TICK, Delivery(7, {0x61, 0x62}), FREE));
}

TEST_F(DispatchTest, DeliveryTokenAndLength) {
  struct Case {
    Bytes payload;
    std::string log;       // the received frame's log, written out
    std::string delivery;  // the CLASS_TOKEN message
  };
  const Case cases[] = {
      // The two token bytes only: the block is the zero byte, length 1.
      {{0x02, 0x01},
       "DiagEvent 2050 " + Hex(Data(16, {0x02, 0x01}).data(), 10),
       "SendToolMessage 4 65281 258 hex:00 1"},
      // One data byte: a 10-byte head and a 1-byte detail.
      {{0x34, 0x12, 0x61},
       "DiagDetail 2050 " + Hex(Data(16, {0x34, 0x12, 0x61}).data(), 10) + " hex:61",
       "SendToolMessage 4 65281 4660 hex:6100 2"},
  };
  for (const Case& c : cases) {
    Ready();
    link().activityDue = 1;
    Dispatch(Data(16, c.payload));
    engine().DeliverReceived();
    EXPECT_EQ(Take(), Seq(c.log, ALLOC, TICK, c.delivery, FREE));
  }
}

// Frames with no whole token go through the DATA rule but are never copied or delivered.
TEST_F(DispatchTest, ShortDataFramesCountButAreNotQueued) {
  for (const Bytes& payload : {Bytes{}, Bytes{0x09}}) {
    Ready();
    for (int i = 0; i < 7; ++i) Dispatch(Data(static_cast<std::uint8_t>(16 + i)));
    engine().DeliverReceived();
    Take();
    const Bytes frame = Data(23, payload);
    Dispatch(frame);
    engine().DeliverReceived();
    EXPECT_EQ(Take(), Seq(RecvLog(frame), Written(Mod(0x24, 127, 23))));
    EXPECT_EQ(link().rxSeq, 23u);
    EXPECT_EQ(link().receivedQueue.count, 0);
    engine().StopLink(true);
    Take();
  }
}

TEST_F(DispatchTest, NoMemoryLosesTheFrameAfterItWasCounted) {
  Ready();
  h.config().allocOk = false;
  const Bytes frame = Data(16);
  Dispatch(frame);
  engine().DeliverReceived();
  EXPECT_EQ(Take(), Seq(RecvLog(frame), ALLOC));
  EXPECT_EQ(link().rxSeq, 16u);
  EXPECT_EQ(link().acksDue, 7);
}

TEST_F(DispatchTest, AFailedForcedAckStillQueuesTheFrame) {
  Ready();
  for (int i = 0; i < 7; ++i) Dispatch(Data(static_cast<std::uint8_t>(16 + i)));
  engine().DeliverReceived();
  Take();
  h.config().writeOk = false;
  const Bytes frame = Data(23);
  Dispatch(frame);
  engine().DeliverReceived();
  EXPECT_EQ(Take(),
            Seq(RecvLog(frame), Written(Mod(0x24, 127, 23)),
                Terminated("Connection lost: Hardware driver not accepting data.", TICK_TIMER, 0),
                ALLOC, TICK, Delivery(1, {0x61}), FREE));
}

// ---- re-entry ----

TEST_F(DispatchTest, OnAckedThatStopsResetsAndSendsEndsTheReleases) {
  Ready();
  SendAcked(3);
  Take();
  const Bytes x = {0x78};
  h.host().On("Callback a16", [&] {
    engine().StopLink(true);
    engine().EnterGame();
    engine().SendData(x.data(), 1, nullptr, Cb("ax"));
  });
  const Bytes frame = Svc(0x2B, 127, 18);
  Dispatch(frame);
  EXPECT_EQ(Take(),
            Seq("Callback a16", "SetCommDataCallback none", "SetFatalErrorCallback none",
                TimerDeleted(1), STOPPED_MSG, Frees(3), Written(Mod(0x28, 127, 127, {1}), true, 0),
                ALLOC, Written(Mod(0x20, 16, 127, {0x78}), false, 0), RecvLog(frame)));
  ASSERT_EQ(link().inFlightQueue.count, 1);  // the new frame is neither acknowledged nor freed
  EXPECT_EQ(link().inFlightQueue.head->bytes[8], 0x78);
  EXPECT_EQ(link().lastAck, 18);  // step 6 as usual
  EXPECT_EQ(link().responseCountdown, 40);
}

// An allocator that hands the block freed last out again gives the frame sent by the callback
// the acknowledged element's address: only the serial tells the new head from the old, and the
// new frame stays in flight.
TEST_F(DispatchTest, OnAckedWhoseElementComesBackAtTheSameAddressReleasesOnlyTheAcknowledged) {
  h.config().reuseFreed = true;
  Ready();
  SendAcked(1);
  const t7::QueuedFrame* acknowledged = link().inFlightQueue.head;
  Take();
  const Bytes x = {0x78};
  h.host().On("Callback a16", [&] {
    engine().StopLink(true);
    engine().EnterGame();
    engine().SendData(x.data(), 1, nullptr, nullptr);
  });
  Dispatch(Svc(0x2B, 127, 16));
  ASSERT_EQ(link().inFlightQueue.count, 1);
  EXPECT_EQ(link().inFlightQueue.head, acknowledged);  // the same block, a new element
  EXPECT_EQ(link().inFlightQueue.head->bytes[8], 0x78);
}

TEST_F(DispatchTest, NestedDeliveryKeepsTheOrderAndDeliversEachOnce) {
  Ready();
  link().activityDue = 1;
  const Bytes second = Data(17, {0x02, 0x00, 0x62});
  Bytes chunk = Data(16, {0x01, 0x00, 0x61});
  h.host().On("SendToolMessage 4 65281 1 ", [&] { EXPECT_EQ(Feed(second), 1); });
  EXPECT_EQ(Feed(chunk), 1);
  const Lines trace = Take();
  Lines deliveries;
  for (const std::string& l : trace) {
    if (l.rfind("SendToolMessage 4", 0) == 0) deliveries.push_back(l);
  }
  EXPECT_EQ(deliveries, (Lines{Delivery(1, {0x61}), Delivery(2, {0x62})}));
  EXPECT_EQ(link().receivedQueue.count, 0);
  EXPECT_EQ(link().delivering, 0u);
}

TEST_F(DispatchTest, DeliveryGoesOnWhenAHandlerStopsAndResetsTheLink) {
  Ready();
  link().activityDue = 1;
  Dispatch(Data(16, {0x01, 0x00, 0x61}));
  Dispatch(Data(17, {0x02, 0x00, 0x62}));
  Take();
  h.host().On("SendToolMessage 4 65281 1 ", [&] {
    engine().StopLink(true);
    engine().EnterGame();
  });
  engine().DeliverReceived();
  EXPECT_EQ(Take(),
            Seq(Delivery(1, {0x61}), "SetCommDataCallback none", "SetFatalErrorCallback none",
                TimerDeleted(1), STOPPED_MSG, Written(Mod(0x28, 127, 127, {1}), true, 0), FREE,
                Delivery(2, {0x62}), FREE));
}

// A frame that a nested OnCommData
// assembles while a DATA frame is being acted on must not take that frame's place. Here the
// eighth frame's forced ACK gives an activity notice, whose handler lets comm input through.
TEST_F(DispatchTest, FrameArrivingDuringTheForcedAcksNoticeDoesNotReplaceTheAcceptedOne) {
  Ready();
  for (int i = 0; i < 7; ++i) ASSERT_EQ(Feed(Data(static_cast<std::uint8_t>(16 + i))), 1);
  Take();
  h.config().time = 20000;  // the forced ACK's write gives a notice
  const Bytes other = Svc(0x2B, 127, 127, {0xAA, 0xBB, 0xCC});
  h.host().On(ACTIVITY, [&] { EXPECT_EQ(Feed(other), 1); });
  ASSERT_EQ(Feed(Data(23, {0x07, 0x00, 0x68})), 1);
  Lines deliveries;
  for (const std::string& l : Take()) {
    if (l.rfind("SendToolMessage 4", 0) == 0) deliveries.push_back(l);
  }
  EXPECT_EQ(deliveries, Lines{Delivery(7, {0x68})});
}

// A DATA frame accepted from inside the forced ACK's notice comes after the frame that forced
// the ACK: frames reach the host in the order they were accepted, each once.
TEST_F(DispatchTest, FrameAcceptedDuringTheForcedAcksNoticeIsDeliveredAfterIt) {
  Ready();
  for (int i = 0; i < 7; ++i) ASSERT_EQ(Feed(Data(static_cast<std::uint8_t>(16 + i))), 1);
  Take();
  h.config().time = 20000;
  h.host().On(ACTIVITY, [&] { EXPECT_EQ(Feed(Data(24, {0x08, 0x00, 0x69})), 1); });
  ASSERT_EQ(Feed(Data(23, {0x07, 0x00, 0x68})), 1);
  Lines deliveries;
  for (const std::string& l : Take()) {
    if (l.rfind("SendToolMessage 4", 0) == 0) deliveries.push_back(l);
  }
  EXPECT_EQ(deliveries, (Lines{Delivery(7, {0x68}), Delivery(8, {0x69})}));
  EXPECT_EQ(link().receivedQueue.count, 0);
}

// The same through the copy's allocation: the copy is made of the frame that was
// accepted, whatever the receiver assembled during TaggedAlloc.
TEST_F(DispatchTest, FrameArrivingDuringTheCopysAllocationDoesNotReplaceTheAcceptedOne) {
  Ready();
  const Bytes other = Svc(0x2B, 127, 127, {0xAA, 0xBB, 0xCC});
  h.host().On(ALLOC, [&] { EXPECT_EQ(Feed(other), 1); });
  ASSERT_EQ(Feed(Data(16, {0x07, 0x00, 0x68, 0x69})), 1);
  Lines deliveries;
  for (const std::string& l : Take()) {
    if (l.rfind("SendToolMessage 4", 0) == 0) deliveries.push_back(l);
  }
  EXPECT_EQ(deliveries, Lines{Delivery(7, {0x68, 0x69})});
}

}  // namespace
}  // namespace t7test
