// The frame receiver: assembling frames from chunks, modem text, the hang-up text, rejected
// frames and the rewind, and the frame timer.
#include <gtest/gtest.h>

#include <functional>

#include "engine_test_util.h"

namespace t7test {
namespace {

std::string ModemText(const Bytes& bytes) {
  return "DiagDetail 2053 hex: " + Hex(bytes);
}
Bytes Data(std::uint8_t seq, const Bytes& payload = {0x01, 0x00, 0x61}) {
  return Svc(0x20, seq, SEQ0, payload);
}
Bytes Part(const Bytes& b, std::size_t from, std::size_t to) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
               b.begin() + static_cast<std::ptrdiff_t>(to));
}
// A DATA frame whose last payload byte was damaged on the way (the CRC is the original's).
Bytes Damaged() {
  Bytes f = Data(16);
  f[f.size() - 2] = 0x62;
  return f;
}

const std::string NO_CARRIER_TEXT = "Connection lost: NO CARRIER received from modem.";
const std::string REFLECTION_TEXT = "Connection terminated: Packet reflection detected.";

class ReceiverTest : public EngineTest {};

TEST_F(ReceiverTest, AWholeFrameInOneChunk) {
  Ready();
  const Bytes f = Data(16);
  EXPECT_EQ(Feed(f), 1);
  EXPECT_EQ(Take(), Seq(FrameTimerCreated(), TimerDeleted(2), RecvLog(f), ALLOC, TICK, ACTIVITY,
                        Delivery(1, {0x61}), FREE));
  EXPECT_EQ(link().rxState, t7::RX_IDLE);
  EXPECT_EQ(link().frameTimer, 0u);
}

TEST_F(ReceiverTest, AFrameSplitAtEveryPoint) {
  Ready();
  for (std::size_t split = 1; split + 1 < 12; ++split) {
    const Bytes f = Data(static_cast<std::uint8_t>(16 + split));
    ASSERT_EQ(f.size(), 12u);
    link().rxSeq = static_cast<std::uint32_t>(15 + split);
    link().activityDue = 1;
    link().acksDue = 8;  // no forced ACK among these
    EXPECT_EQ(Feed(Part(f, 0, split)), 1);
    EXPECT_EQ(Take(), Lines{FrameTimerCreated()}) << split;
    const std::uint32_t timer = link().frameTimer;
    ASSERT_NE(timer, 0u);
    EXPECT_EQ(h.host().timers().back().id, timer);  // it runs until the frame is complete
    EXPECT_EQ(Feed(Part(f, split, f.size())), 1);
    EXPECT_EQ(Take(), Seq(TimerDeleted(timer), RecvLog(f), ALLOC, TICK, Delivery(1, {0x61}), FREE))
        << split;
  }
}

TEST_F(ReceiverTest, FramesFedOneByteAtATime) {
  Ready();
  link().activityDue = 1;
  const Bytes good = Data(16, {0x01, 0x00, 0x61, 0x62, 0x63});
  const Bytes bad = [] {
    Bytes f = Data(17, {0x01, 0x00, 0x61, 0x62, 0x63});
    f[9] = 0x01;  // a token byte damaged on the way
    return f;
  }();
  for (std::uint8_t byte : Cat({good, bad})) ASSERT_EQ(Feed({byte}), 1);
  EXPECT_EQ(Take(), Seq(FrameTimerCreated(), TimerDeleted(2), RecvLog(good), ALLOC, TICK,
                        Delivery(1, {0x61, 0x62, 0x63}), FREE, FrameTimerCreated(), TimerDeleted(3),
                        "DiagEvent 27 " + Hex(bad.data(), bad.size() - 1),
                        Written(Mod(0x25, 127, 16, {1}))));
}

TEST_F(ReceiverTest, SeveralFramesInOneChunkAreDeliveredAtItsEnd) {
  Ready();
  const Bytes a = Data(16, {0x01, 0x00, 0x61});
  const Bytes b = Data(17, {0x02, 0x00, 0x62});
  const Bytes c = Svc(0x2B, 127, 127);
  EXPECT_EQ(Feed(Cat({a, b, c})), 1);
  EXPECT_EQ(Take(),
            Seq(FrameTimerCreated(), TimerDeleted(2), RecvLog(a), ALLOC, TICK, ACTIVITY,
                FrameTimerCreated(), TimerDeleted(3), RecvLog(b), ALLOC, TICK, FrameTimerCreated(),
                TimerDeleted(4), RecvLog(c), Delivery(1, {0x61}), FREE, Delivery(2, {0x62}), FREE));
}

TEST_F(ReceiverTest, ModemTextLines) {
  struct Case {
    const char* name;
    Bytes chunk;
    Lines expected;
  };
  const Bytes x256(256, 'x');
  const Case cases[] = {
      {"a line", Text("OK\r"), {ModemText(Text("OK"))}},
      {"an empty line", Text("\r"), {}},
      {"0x0A is part of the line", Text("\nCONNECT 9600\r"), {ModemText(Text("\nCONNECT 9600"))}},
      {"two lines", Text("AB\rCD\r"), {ModemText(Text("AB")), ModemText(Text("CD"))}},
      {"zero bytes are text", Bytes{'A', 0, 'B', '\r'}, {ModemText(Bytes{'A', 0, 'B'})}},
      {"open at the end of the chunk", Text("CONNECT"), {}},
      {"a new call starts a new line", Text("ING\r"), {ModemText(Text("ING"))}},
      {"256 bytes make a line", Cat({x256, Text("y\r")}), {ModemText(x256), ModemText(Text("y"))}},
      {"NO CARRIER split over two calls", Text("NO CAR"), {}},
      {"... is not found", Text("RIER\r"), {ModemText(Text("RIER"))}},
  };
  Ready();
  for (const Case& c : cases) {
    EXPECT_EQ(Feed(c.chunk), 1) << c.name;
    EXPECT_EQ(Take(), c.expected) << c.name;
  }
  EXPECT_NE(link().commHandle, 0u);
}

TEST_F(ReceiverTest, TextBeforeAFrameIsLoggedAtTheFramesEndByte) {
  Ready();
  const Bytes f = Svc(0x2B, 127, 127);
  EXPECT_EQ(Feed(Cat({Text("AB"), f, Text("CD\r")})), 1);
  EXPECT_EQ(Take(), Seq(FrameTimerCreated(), TimerDeleted(2), RecvLog(f), ModemText(Text("AB")),
                        ModemText(Text("CD"))));
}

TEST_F(ReceiverTest, NoCarrierEndsTheLinkAndTheChunk) {
  Ready();
  const Bytes before = Data(16);
  EXPECT_EQ(Feed(Cat({before, Text("xNO CARRIER"), Data(17)})), -1);
  EXPECT_EQ(Take(), Seq(FrameTimerCreated(), TimerDeleted(2), RecvLog(before), ALLOC, TICK,
                        ACTIVITY, Terminated(NO_CARRIER_TEXT, TICK_TIMER, 0)));
  // Nothing delivered: the frame stays queued until a reset (or ToolEnd) releases it.
  EXPECT_EQ(link().receivedQueue.count, 1);
  EXPECT_EQ(link().rxSeq, 16u);
}

TEST_F(ReceiverTest, LongestLengthFieldIsAcceptedAndOneMoreIsRefusedAtItsFifthByte) {
  Ready();
  const Bytes longest = Svc(0x2B, 127, 127, Bytes(1015, 0x33));
  ASSERT_EQ(longest.size(), 1024u);
  EXPECT_EQ(Feed(longest), 1);
  EXPECT_EQ(Take(), Seq(FrameTimerCreated(), TimerDeleted(2), RecvLog(longest)));

  // 5A, two CRC bytes, length 1019: refused as soon as the length is whole; the four bytes
  // after the start byte are then text, left open at the chunk's end.
  EXPECT_EQ(Feed({0x5A, 0x11, 0x22, 0x03, 0xFB}), 1);
  EXPECT_EQ(Take(),
            Seq(FrameTimerCreated(), Written(Mod(0x25, 127, 127, {3}), true), TimerDeleted(3)));
  EXPECT_EQ(link().rxState, t7::RX_IDLE);
}

TEST_F(ReceiverTest, BadCrcIsAnsweredAndItsBytesAreSearchedAgain) {
  Ready();
  const Bytes bad = Damaged();
  const Bytes good = Data(16, {0x05, 0x00, 0x63});
  EXPECT_EQ(Feed(Cat({bad, good})), 1);
  EXPECT_EQ(Take(), Seq(FrameTimerCreated(), TimerDeleted(2), "DiagEvent 27 " + Hex(bad.data(), 11),
                        Written(Mod(0x25, 127, 127, {1}), true),
                        ModemText(Part(bad, 1, 11)),  // the rewound bytes, up to its 0x0D
                        FrameTimerCreated(), TimerDeleted(3), RecvLog(good), ALLOC, TICK,
                        Delivery(5, {0x63}), FREE));
}

TEST_F(ReceiverTest, RejectedFrameBegunInAnEarlierChunkIsNotRewound) {
  Ready();
  const Bytes bad = Damaged();
  EXPECT_EQ(Feed(Part(bad, 0, 6)), 1);
  Take();
  EXPECT_EQ(Feed(Cat({Part(bad, 6, bad.size()), Text("AB\r")})), 1);
  EXPECT_EQ(Take(), Seq(TimerDeleted(2), "DiagEvent 27 " + Hex(bad.data(), 11),
                        Written(Mod(0x25, 127, 127, {1}), true), ModemText(Text("AB"))));
}

TEST_F(ReceiverTest, LengthFieldsBelowThreeAreRejectedAfterTheirLastByte) {
  for (std::uint8_t length : Bytes{0, 1, 2}) {
    Ready();
    const std::size_t stored = 5 + (length == 0 ? 1u : length);
    Bytes frame = {0x5A, 0x11, 0x22, 0x00, length, 0x61, 0x62};
    frame.resize(stored);
    const Bytes chunk = Cat({frame, Text("\r")});
    EXPECT_EQ(Feed(chunk), 1);
    const std::uint32_t timer = h.host().timers().back().id + 1;  // after the tick timer
    EXPECT_EQ(Take(),
              Seq(FrameTimerCreated(), TimerDeleted(timer),
                  "DiagEvent 27 " + Hex(frame.data(), length + 5u),
                  Written(Mod(0x25, 127, 127, {1}), true), ModemText(Part(frame, 1, stored))))
        << int{length};
    engine().StopLink(true);
    Take();
  }
}

TEST_F(ReceiverTest, ReflectionEndsTheLinkButDeliversWhatCameBefore) {
  Ready();
  const Bytes a = Data(16, {0x01, 0x00, 0x61});
  const Bytes b = Data(17, {0x02, 0x00, 0x62});
  const Bytes own = Mod(0x24, 127, 127);
  EXPECT_EQ(Feed(Cat({a, b, own, Data(18), Text("NO CARRIER")})), 1);
  EXPECT_EQ(Take(), Seq(FrameTimerCreated(), TimerDeleted(2), RecvLog(a), ALLOC, TICK, ACTIVITY,
                        FrameTimerCreated(), TimerDeleted(3), RecvLog(b), ALLOC, TICK,
                        FrameTimerCreated(), TimerDeleted(4), "DiagEvent 26 " + Hex(own.data(), 8),
                        Terminated(REFLECTION_TEXT, TICK_TIMER, 0), Delivery(1, {0x61}), FREE,
                        Delivery(2, {0x62}), FREE));
}

TEST_F(ReceiverTest, OnlyTheLowSixteenBitsOfTheCountCount) {
  Ready();
  const Bytes chunk = Text("AB\rCD\r");
  EXPECT_EQ(h.Comm(chunk.data(), 0x10000), 1);  // no byte examined
  EXPECT_EQ(Take(), Lines{});
  EXPECT_EQ(h.Comm(chunk.data(), 0x10003), 1);
  EXPECT_EQ(Take(), Lines{ModemText(Text("AB"))});
}

TEST_F(ReceiverTest, FrameTimerGivesUpAPartialFrame) {
  Ready();
  const Bytes head = {0x5A, 0x11, 0x22, 0x00, 0x20};
  EXPECT_EQ(Feed(head), 1);
  Take();
  EXPECT_TRUE(h.FireFrameTimer());
  EXPECT_EQ(Take(), Seq(ModemText(head), Written(Mod(0x25, 127, 127, {4}), true), TimerDeleted(2),
                        "DiagString 1 \"Packet build timer has expired, continuing ...\""));
  EXPECT_EQ(link().rxState, t7::RX_IDLE);
  EXPECT_EQ(link().frameTimer, 0u);
  // Ready for the next frame.
  const Bytes f = Svc(0x2B, 127, 127);
  EXPECT_EQ(Feed(f), 1);
  EXPECT_EQ(Take(), Seq(FrameTimerCreated(), TimerDeleted(3), RecvLog(f)));
}

// A late expiry: the host delivers an event of frame timer 2 after the engine deleted it (an
// event loop may have queued it already). Every frame timer has the context value 0, so while a
// later frame is being received the event cannot be told from that frame's own: it ends it.
TEST_F(ReceiverTest, LateFrameTimerEventsAreHarmlessWhileNoFrameIsReceived) {
  const Bytes head = {0x5A, 0x11, 0x22, 0x00, 0x20};
  const Bytes whole = Svc(0x2B, 127, 127);
  struct Case {
    const char* name;
    std::function<void()> since;  // from a fresh link to after the deletion of timer 2
    bool acts;
  };
  const Case cases[] = {
      {"after its frame completed", [&] { Feed(whole); }, false},
      {"after a stop", [&] { Feed(head), engine().StopLink(true); }, false},
      {"after a reopening", [&] { Feed(head), engine().StartLink(); }, false},
      {"after a rejected frame",
       [&] {
         Feed(Cat({head, Bytes(0x20, 0)}));
       },
       false},
      {"during the next frame", [&] { Feed(whole), Feed(head); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ready();
    c.since();
    Take();
    const t7::Link before = link();
    t7::testhost::EngineHarness::Callbacks().onFrameTimer(2, 0);  // as the double calls it
    const Lines trace = Take();
    EXPECT_EQ(trace.empty(), !c.acts);
    if (!c.acts) {
      EXPECT_EQ(link().rxCount, before.rxCount);
      EXPECT_EQ(link().nakOutstanding, before.nakOutstanding);
    }
    engine().StopLink(true);
    Take();
  }
}

TEST_F(ReceiverTest, FrameTimerFindsNoCarrierInThePartialFrame) {
  Ready();
  const Bytes partial = Cat({{0x5A, 0x11, 0x22, 0x00, 0x20}, Text("NO CARRIER")});
  EXPECT_EQ(Feed(partial), 1);
  Take();
  EXPECT_TRUE(h.FireFrameTimer());
  EXPECT_EQ(Take(),
            Seq(ModemText(partial), TimerDeleted(2), Terminated(NO_CARRIER_TEXT, TICK_TIMER, 0)));
}

TEST_F(ReceiverTest, StartByteWhileAFrameTimerRunsReplacesIt) {
  Ready();
  EXPECT_EQ(Feed({0x5A, 0x11}), 1);
  link().rxState = t7::RX_IDLE;  // a frame timer left behind by an earlier frame
  Take();
  const Bytes f = Svc(0x2B, 127, 127);
  EXPECT_EQ(Feed(f), 1);
  EXPECT_EQ(Take(), Seq(TimerDeleted(2), "DiagString 1 \"Packet Timer is already running\"",
                        FrameTimerCreated(), TimerDeleted(3), RecvLog(f)));
}

// The host re-enters the receiver inside the completed frame's DeleteTimerEvent and a frame
// begins there (the id is still set, so it is deleted again and noted): the new frame's timer is
// kept, the outer call's next byte (the end byte) joins that frame, and the timer is deleted when
// the frame is given up.
TEST_F(ReceiverTest, AFrameBegunInsideTheCompletedFramesTimerDeletionKeepsItsTimer) {
  Ready();
  h.host().On(TimerDeleted(2), [&] { EXPECT_EQ(Feed({0x5A}), 1); });
  const Bytes f = Svc(0x2B, 127, 127);
  EXPECT_EQ(Feed(f), 1);
  EXPECT_EQ(Take(), Seq(FrameTimerCreated(), TimerDeleted(2), TimerDeleted(2),
                        "DiagString 1 \"Packet Timer is already running\"", FrameTimerCreated(),
                        RecvLog(f)));
  EXPECT_EQ(link().frameTimer, 3u);
  EXPECT_TRUE(h.FireFrameTimer());
  EXPECT_EQ(Take(),
            Seq(ModemText({0x5A, 0x0D}), Written(Mod(0x25, 127, 127, {4}), true), TimerDeleted(3),
                "DiagString 1 \"Packet build timer has expired, continuing ...\""));
  EXPECT_EQ(h.host().timers().size(), 1u);  // the tick timer only
}

TEST(FindNoCarrier, WhollyWithinTheCount) {
  struct Case {
    std::string bytes;
    std::uint16_t count;
    std::int32_t found;
  };
  const Case cases[] = {{"NO CARRIER", 10, 1},
                        {"NO CARRIER", 9, 0},
                        {"xxNO CARRIERxx", 14, 1},
                        {"NNO CARRIER", 11, 1},
                        {"NO  CARRIER", 11, 0},
                        {"no carrier", 10, 0},
                        {"", 0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(
        t7::Engine::FindNoCarrier(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.count),
        c.found)
        << c.bytes << "/" << c.count;
  }
}

}  // namespace
}  // namespace t7test
