// The transmit path: data frames, the window and the pending queue, control frames, writing,
// retransmission and the activity notice.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_test_util.h"

namespace t7test {
namespace {

class TransmitTest : public EngineTest {
 protected:
  std::int32_t Send(const Bytes& data, t7::HostCallback onSent = nullptr,
                    t7::HostCallback onAcked = nullptr) {
    return engine().SendData(data.data(), static_cast<std::uint16_t>(data.size()), onSent, onAcked);
  }
};

TEST_F(TransmitTest, DataIsRefusedWhileTheLinkIsDown) {
  Open();
  for (std::size_t length : {0u, 1u, 119u}) {
    EXPECT_EQ(Send(Bytes(length, 7)), 2) << length;
  }
  EXPECT_EQ(link().txSeq, 127u);
  EXPECT_EQ(Take(), Lines{});
}

TEST_F(TransmitTest, LengthLimitAndSequenceAdvance) {
  struct Case {
    std::size_t length;
    std::int32_t result;
    std::uint32_t txSeqAfter;
  };
  // From a reset: 120 refused without moving txSeq, 0 and 119 accepted and numbered.
  const Case cases[] = {{120, 2, 127}, {0, 1, 16}, {119, 1, 17}, {120, 2, 17}, {1, 1, 18}};
  Ready();
  for (const Case& c : cases) {
    EXPECT_EQ(Send(Bytes(c.length, 0x55)), c.result) << c.length;
    EXPECT_EQ(link().txSeq, c.txSeqAfter) << c.length;
  }
  // The empty block is a 9-byte DATA frame.
  EXPECT_EQ(link().inFlightQueue.head->length, 9);
  EXPECT_EQ(Hex(link().inFlightQueue.head->bytes, 9), Hex(Mod(0x20, 16, 127)));
}

TEST_F(TransmitTest, DataWrittenAtOnceAndItsOnSentPostedForLater) {
  Ready();
  const Bytes data = {0x61, 0x62};
  const Bytes frame = Mod(0x20, 16, 127, data);
  EXPECT_EQ(Send(data, Cb("sent"), Cb("acked")), 1);
  EXPECT_EQ(Take(), Seq(ALLOC, Written(frame, true), Posted("sent")));
  EXPECT_EQ(link().inFlightQueue.count, 1);
  EXPECT_EQ(link().responseCountdown, 40);
  EXPECT_EQ(h.DeliverPosted(), 1u);  // message 13 runs it
  EXPECT_EQ(Take(), Lines{"Callback sent"});
}

// The record of posted callbacks is fixed storage: one entry per different onSent with posts not
// yet run. When every entry is taken, a block with yet another onSent is refused before anything
// is numbered, built or written; a callback already recorded, or none, still goes.
TEST_F(TransmitTest, PostedCallbackRecordFullRefusesANewCallbackOnly) {
  Ready();
  const std::size_t full = t7::POSTED_CALLBACKS_MAX;
  for (std::size_t i = 0; i < full; ++i) {
    ASSERT_EQ(Send({0x61}, Cb("cb" + std::to_string(i))), 1) << i;
    // The service acknowledges it at once, so the window never fills: only the record does.
    ASSERT_EQ(Feed(Svc(0x24, SEQ0, static_cast<std::uint8_t>(link().txSeq))), 1);
  }
  Take();
  EXPECT_EQ(engine().posted().Outstanding(), full);
  const std::uint32_t txSeq = link().txSeq;

  EXPECT_EQ(Send({0x62}, Cb("one more")), 2);
  EXPECT_EQ(Take(), Lines{});  // not a single host call
  EXPECT_EQ(link().txSeq, txSeq);
  EXPECT_EQ(Send({0x63}, Cb("cb0")), 1);
  EXPECT_EQ(Send({0x64}), 1);
  EXPECT_EQ(engine().posted().Outstanding(), full + 1);

  // Message 13 for the frames' posts empties the record; the new callback then has room.
  EXPECT_EQ(h.DeliverPosted(), full + 1);
  EXPECT_EQ(engine().posted().Outstanding(), 0u);
  Take();
  EXPECT_EQ(Send({0x65}, Cb("one more")), 1);
  EXPECT_EQ(Take().back(), Posted("one more"));
}

// A send whose frame waits in pendingQueue posts nothing (FlushPending calls its onSent), so its
// callback takes no entry once SendData returns.
TEST_F(TransmitTest, WaitingFramesTakeNoEntryInThePostedRecord) {
  Ready();
  SendN(t7::WINDOW_SIZE);
  for (std::size_t i = 0; i < t7::POSTED_CALLBACKS_MAX + 1; ++i) {
    ASSERT_EQ(Send({0x61}, Cb("cb" + std::to_string(i))), 1) << i;
  }
  EXPECT_EQ(engine().posted().Outstanding(), 0u);
  EXPECT_EQ(link().pendingQueue.count, t7::POSTED_CALLBACKS_MAX + 1);
}

TEST_F(TransmitTest, ControlFramesCarryTheCurrentNumbersAndMoveNone) {
  Ready();
  engine().SendControl(t7::FRAME_ACK, 0);
  SendN(1);  // DATA 16
  link().rxSeq = 40;
  engine().SendControl(t7::FRAME_HEARTBEAT, 0);
  engine().SendControl(t7::FRAME_NAK, t7::NAK_BAD_CRC);
  engine().SendControl(t7::FRAME_GAME, 1);
  EXPECT_EQ(Take(), Seq(Written(Mod(0x24, 127, 127), true), ALLOC,
                        Written(Mod(0x20, 16, 127, {0x61})), Written(Mod(0x26, 16, 40)),
                        Written(Mod(0x25, 16, 40, {1})), Written(Mod(0x28, 16, 40, {1}))));
  EXPECT_EQ(link().txSeq, 16u);
  EXPECT_EQ(link().inFlightQueue.count, 1);  // control frames never enter a queue
}

TEST_F(TransmitTest, FrameLogsByLength) {
  Ready();
  Send({});            // 9 bytes: one block of 8
  Send({0x61, 0x62});  // 11 bytes: one block of 10
  Send({1, 2, 3});     // 12 bytes: a 10-byte head and a 1-byte detail
  const Lines trace = Take();
  const Lines logs = {trace[1], trace[6], trace[10]};
  EXPECT_EQ(logs, (Lines{"DiagEvent 2051 " + Hex(Mod(0x20, 16, 127).data(), 8),
                         "DiagEvent 2051 " + Hex(Mod(0x20, 17, 127, {0x61, 0x62}).data(), 10),
                         "DiagDetail 2051 " + Hex(Mod(0x20, 18, 127, {1, 2, 3}).data(), 10) +
                             " hex:03"}));
}

TEST_F(TransmitTest, FullWindowSendsToPendingAndLaterFramesQueueBehind) {
  Ready();
  SendN(16);
  Take();
  EXPECT_EQ(Send({0x70}, Cb("s17")), 1);
  EXPECT_EQ(Take(), Lines{ALLOC});  // nothing written, onSent not posted
  EXPECT_EQ(link().pendingQueue.count, 1);
  // Room in the window, but a frame waits: the new one goes behind it.
  engine().RemoveFromQueue(link().inFlightQueue, link().inFlightQueue.head, true);
  Take();
  EXPECT_EQ(Send({0x71}), 1);
  EXPECT_EQ(Take(), Lines{ALLOC});
  EXPECT_EQ(link().pendingQueue.count, 2);
  EXPECT_EQ(link().pendingQueue.head->bytes[5], 32);
  EXPECT_EQ(link().pendingQueue.tail->bytes[5], 33);
  EXPECT_EQ(h.DeliverPosted(), 0u);
}

TEST_F(TransmitTest, FlushPendingFillsTheWindowInOrderAndCallsOnSent) {
  Ready();
  SendN(16);
  std::vector<Bytes> waiting;
  for (int i = 0; i < 5; ++i) {
    const std::uint8_t d = static_cast<std::uint8_t>(0x41 + i);
    Send({d}, Cb("s" + std::to_string(i)));
    waiting.push_back(Mod(0x20, static_cast<std::uint8_t>(32 + i), 127, {d}));
  }
  EXPECT_EQ(engine().FlushPending(), 0);  // 16 in flight: nothing
  engine().RemoveFromQueue(link().inFlightQueue, link().inFlightQueue.head, true);
  engine().RemoveFromQueue(link().inFlightQueue, link().inFlightQueue.head, true);
  Take();
  EXPECT_EQ(engine().FlushPending(), 1);
  EXPECT_EQ(Take(), Seq(Written(waiting[0]), "Callback s0", Written(waiting[1]), "Callback s1"));
  EXPECT_EQ(link().inFlightQueue.count, 16);
  EXPECT_EQ(link().pendingQueue.count, 3);
  EXPECT_EQ(link().inFlightQueue.tail->bytes[5], 33);
  EXPECT_EQ(h.DeliverPosted(), 0u);  // only frames written at once post their onSent
}

TEST_F(TransmitTest, AckRequestGivesWayToWaitingFrames) {
  Ready();
  SendN(16);
  Send({0x42});
  Take();
  EXPECT_EQ(engine().SendControl(t7::FRAME_ACK, 0), 0);  // window full: nothing at all
  EXPECT_EQ(Take(), Lines{});
  engine().RemoveFromQueue(link().inFlightQueue, link().inFlightQueue.head, true);
  Take();
  EXPECT_EQ(engine().SendControl(t7::FRAME_ACK, 0), 1);  // the waiting frame, no ACK frame
  EXPECT_EQ(Take(), Written(Mod(0x20, 32, 127, {0x42})));
}

TEST_F(TransmitTest, OnlyOneNakUntilResolved) {
  Ready();
  EXPECT_EQ(engine().SendControl(t7::FRAME_NAK, t7::NAK_OUT_OF_SEQUENCE), 1);
  EXPECT_EQ(Take(), Written(Mod(0x25, 127, 127, {2}), true));
  EXPECT_EQ(link().nakOutstanding, 1u);
  for (std::uint8_t reason : Bytes{1, 2, 3, 4}) {
    EXPECT_EQ(engine().SendControl(t7::FRAME_NAK, reason), 1);
  }
  EXPECT_EQ(Take(), Lines{});
}

TEST_F(TransmitTest, ANakWhoseWriteFailedStaysOutstanding) {
  Ready();
  link().commHandle = 0;  // no report, and the tick timer is dropped below
  h.config().writeOk = false;
  EXPECT_EQ(engine().SendControl(t7::FRAME_NAK, t7::NAK_BAD_CRC), 0);
  EXPECT_EQ(link().nakOutstanding, 1u);
  EXPECT_EQ(engine().SendControl(t7::FRAME_NAK, t7::NAK_BAD_CRC), 1);
  h.host().DeleteTimerEvent(TICK_TIMER);
}

TEST_F(TransmitTest, TwelfthHeartbeatRequestEndsTheLink) {
  Ready();
  for (int i = 1; i <= 11; ++i) {
    EXPECT_EQ(engine().SendControl(t7::FRAME_HEARTBEAT, 0), 1) << i;
    EXPECT_EQ(Take(), Written(Mod(0x26, 127, 127), i == 1)) << i;
  }
  EXPECT_EQ(engine().SendControl(t7::FRAME_HEARTBEAT, 0), 0);
  EXPECT_EQ(Take(),
            Terminated("Connection terminated: The host is no longer responding.", TICK_TIMER, 0));
}

TEST_F(TransmitTest, HeartbeatReplacedByWaitingFramesStillCounts) {
  Ready();
  SendN(16);
  Send({0x42});
  engine().RemoveFromQueue(link().inFlightQueue, link().inFlightQueue.head, true);
  Take();
  EXPECT_EQ(engine().SendControl(t7::FRAME_HEARTBEAT, 0), 1);
  EXPECT_EQ(Take(), Written(Mod(0x20, 32, 127, {0x42})));
  EXPECT_EQ(link().heartbeatMisses, 1);
  // With the window full the waiting frames write nothing: the heartbeat goes out.
  Send({0x43});
  Take();
  EXPECT_EQ(engine().SendControl(t7::FRAME_HEARTBEAT, 0), 1);
  EXPECT_EQ(Take(), Written(Mod(0x26, 33, 127)));
  EXPECT_EQ(link().heartbeatMisses, 2);
}

TEST_F(TransmitTest, OnlyDataAndInitFramesStartTheCountdown) {
  struct Case {
    const char* name;
    Bytes frame;
    std::int32_t before;
    std::int32_t after;
  };
  const Case cases[] = {
      {"DATA starts it", Mod(0x20, 16, 127, {1, 2}), -1, 40},
      {"INIT starts it", InitFrame(), -1, 40},
      {"a running one is left", Mod(0x20, 16, 127, {1, 2}), 13, 13},
      {"ACK", Mod(0x24, 127, 127), -1, -1},
      {"NAK", Mod(0x25, 127, 127, {1}), -1, -1},
      {"HEARTBEAT", Mod(0x26, 127, 127), -1, -1},
      {"GAME", Mod(0x28, 127, 127, {1}), -1, -1},
      {"RETURN_FRAME", Bytes(t7::RETURN_FRAME, t7::RETURN_FRAME + 10), -1, -1},
  };
  Ready();
  for (const Case& c : cases) {
    link().responseCountdown = c.before;
    EXPECT_EQ(engine().WriteFrame(c.frame.data(), static_cast<std::uint16_t>(c.frame.size())), 1);
    EXPECT_EQ(link().responseCountdown, c.after) << c.name;
  }
}

TEST_F(TransmitTest, RefusedWriteEndsTheLinkOnlyWhileAChannelIsHeld) {
  const Bytes frame = Mod(0x24, 127, 127);
  Ready();
  h.config().writeOk = false;
  link().acksDue = 2;
  EXPECT_EQ(engine().WriteFrame(frame.data(), 9), 0);
  EXPECT_EQ(Take(),
            Seq(Written(frame, true),
                Terminated("Connection lost: Hardware driver not accepting data.", TICK_TIMER, 0)));
  EXPECT_EQ(link().acksDue, 8);
  // No channel now: logged, counted, noticed, and nothing reported.
  link().acksDue = 2;
  h.config().time = 50000;
  EXPECT_EQ(engine().WriteFrame(frame.data(), 9), 0);
  EXPECT_EQ(Take(), Written(frame, true, 0));
  EXPECT_EQ(link().acksDue, 8);
}

TEST_F(TransmitTest, FailedImmediateWriteOfDataLeavesNothingAllocated) {
  Ready();
  h.config().writeOk = false;
  EXPECT_EQ(Send({0x61}, Cb("sent")), 2);
  const Bytes frame = Mod(0x20, 16, 127, {0x61});
  EXPECT_EQ(
      Take(),
      Seq(ALLOC, Written(frame, true),
          Terminated("Connection lost: Hardware driver not accepting data.", TICK_TIMER, 0), FREE));
  EXPECT_EQ(h.host().LiveBlocks(), 0u);
  EXPECT_EQ(link().txSeq, 16u);  // not undone
  EXPECT_EQ(h.DeliverPosted(), 0u);
}

TEST_F(TransmitTest, MissingBlockIsRefusedUnlessItIsEmpty) {
  Ready();
  EXPECT_EQ(engine().SendData(nullptr, 2, nullptr, nullptr), 2);
  EXPECT_EQ(Take(), Lines{});
  EXPECT_EQ(link().txSeq, 127u);
  EXPECT_EQ(engine().SendData(nullptr, 0, nullptr, nullptr), 1);
  EXPECT_EQ(Take(), Seq(ALLOC, Written(Mod(0x20, 16, 127), true)));
}

TEST_F(TransmitTest, NoMemoryRefusesTheDataAndKeepsTheAdvance) {
  Ready();
  h.config().allocOk = false;
  EXPECT_EQ(Send({0x61}, Cb("sent")), 2);
  EXPECT_EQ(Take(), Lines{ALLOC});
  EXPECT_EQ(link().txSeq, 16u);
}

TEST_F(TransmitTest, ActivityNoticeIsRateLimitedAcrossTheWrap) {
  struct Step {
    std::uint32_t time;
    bool notice;
  };
  const Step steps[] = {
      {1000, true},         // first write after a reset
      {10999, false},       // due at 11000
      {11000, true},        // due now: next due 21000
      {20000, false},       //
      {0xFFFFF000u, true},  // next due wraps to 0x1710
      {0xFFFFF001u, true},  // the unsigned comparison lets the wrapped due time pass
      {0x100u, false},      // after the count's own wrap: due 0x1711
      {0x1711u, true},
  };
  Ready();
  const Bytes frame = Mod(0x24, 127, 127);
  for (const Step& s : steps) {
    h.config().time = s.time;
    engine().WriteFrame(frame.data(), 9);
    EXPECT_EQ(Take(), Written(frame, s.notice)) << s.time;
  }
}

TEST_F(TransmitTest, RetransmitWritesEveryInFlightFrameAsFirstBuilt) {
  Ready();
  std::vector<Bytes> sent = SendN(3);
  Send({0x42});
  engine().RemoveFromQueue(link().inFlightQueue, link().inFlightQueue.tail, true);  // keep 3
  const std::vector<Bytes> more = SendN(13, 20);
  sent.insert(sent.end(), more.begin(), more.end());
  Send({0x43}, Cb("waits"));  // pending: the window is full
  link().rxSeq = 60;          // a later acknowledge byte is not written into old frames
  Take();
  engine().RetransmitAll();
  Lines expected;
  for (const Bytes& f : sent) Append(expected, Written(f));
  EXPECT_EQ(Take(), expected);
  EXPECT_EQ(link().pendingQueue.count, 1);
  EXPECT_EQ(link().inFlightQueue.count, 16);
}

TEST_F(TransmitTest, RetransmitAfterAFailedWrite) {
  // With a channel, the first refused write ends the link and the walk.
  Ready();
  const std::vector<Bytes> sent = SendN(3);
  Take();
  h.config().writeOk = false;
  engine().RetransmitAll();
  EXPECT_EQ(Take(),
            Seq(Written(sent[0]),
                Terminated("Connection lost: Hardware driver not accepting data.", TICK_TIMER, 3)));
  // Without a channel nothing ends and every frame is tried.
  h.config().writeOk = true;
  h.config().time = 20000;
  engine().EnterGame();
  const std::vector<Bytes> again = SendN(2);
  Take();
  h.config().writeOk = false;
  engine().RetransmitAll();
  EXPECT_EQ(Take(), Seq(Written(again[0], false, 0), Written(again[1], false, 0)));
}

TEST_F(TransmitTest, PendingQueueFullRefusesBeforeTheNumberMoves) {
  Ready();
  for (const char* op : {"TaggedAlloc", "DiagEvent", "GetTickCount", "SendToolMessage",
                         "Write_Comm", "TaggedFree"}) {
    h.host().Hide(op);
  }
  SendN(16);
  const Bytes one = {0x42};
  for (int i = 0; i < 65535; ++i) {
    ASSERT_EQ(Send(one), 1) << i;
  }
  ASSERT_EQ(link().pendingQueue.count, 65535);
  const std::uint32_t txSeq = link().txSeq;
  EXPECT_EQ(Send(one), 2);
  EXPECT_EQ(link().txSeq, txSeq);
  EXPECT_EQ(link().pendingQueue.count, 65535);
  EXPECT_EQ(h.host().LiveBlocks(), 65551u);
}

// ---- re-entry: a host call inside a write stops the link, resets it and sends new data ----

enum class Trigger { kWrite, kNotice };

class TransmitReentryTest : public TransmitTest, public ::testing::WithParamInterface<Trigger> {
 protected:
  // StopAndSend: what the host's handler does from inside the call.
  void StopAndSend() {
    engine().StopLink(true);
    engine().EnterGame();  // resets the link; keeps no channel (StopLink dropped it)
    const Bytes x = {0x78};
    engine().SendData(x.data(), 1, Cb("sx"), nullptr);
  }
  // What StopAndSend writes into the trace (frees: the elements StopLink releases).
  Lines StopAndSendLines(std::size_t frees) {
    return Seq("SetCommDataCallback none", "SetFatalErrorCallback none", TimerDeleted(1),
               STOPPED_MSG, Frees(frees), Written(Mod(0x28, 127, 127, {1}), true, 0), ALLOC,
               Written(Mod(0x20, 16, 127, {0x78}), false, 0), Posted("sx"));
  }
};

TEST_P(TransmitReentryTest, FlushPendingLeavesAnElementReleasedDuringItsWrite) {
  Ready();
  SendN(16);
  const Bytes p1 = Mod(0x20, 32, 127, {0x41});
  Send({0x41}, Cb("s1"));
  Send({0x42}, Cb("s2"));
  engine().RemoveFromQueue(link().inFlightQueue, link().inFlightQueue.head, true);
  Take();
  const bool notice = GetParam() == Trigger::kNotice;
  if (notice) h.config().time = 40000;
  h.host().On(notice ? ACTIVITY : WriteComm(p1), [this] { StopAndSend(); });

  EXPECT_EQ(engine().FlushPending(), 0);
  // Released: neither moved nor given its onSent; the next pass finds nothing waiting.
  const Lines expected =
      notice ? Seq(SentLog(p1), TICK, ACTIVITY, StopAndSendLines(17), WriteComm(p1, 0))
             : Seq(Written(p1), StopAndSendLines(17));
  EXPECT_EQ(Take(), expected);
  EXPECT_EQ(link().pendingQueue.count, 0);
  ASSERT_EQ(link().inFlightQueue.count, 1);
  EXPECT_EQ(link().inFlightQueue.head->bytes[8], 0x78);
  EXPECT_EQ(h.DeliverPosted(), 1u);
  EXPECT_EQ(Take(), Lines{"Callback sx"});
}

TEST_P(TransmitReentryTest, FlushPendingSkipsANewHeadThatMayReuseTheAddress) {
  Ready();
  SendN(16);
  const Bytes p1 = Mod(0x20, 32, 127, {0x41});
  Send({0x41}, Cb("s1"));
  engine().RemoveFromQueue(link().inFlightQueue, link().inFlightQueue.head, true);
  Take();
  const bool notice = GetParam() == Trigger::kNotice;
  if (notice) h.config().time = 40000;
  // The handler fills the new window and leaves one frame waiting in its place.
  h.host().On(notice ? ACTIVITY : WriteComm(p1), [this] {
    engine().StopLink(true);
    engine().EnterGame();
    SendN(16);
    const Bytes y = {0x79};
    engine().SendData(y.data(), 1, Cb("sy"), nullptr);
  });
  EXPECT_EQ(engine().FlushPending(), 0);
  EXPECT_EQ(link().inFlightQueue.count, 16);
  ASSERT_EQ(link().pendingQueue.count, 1);
  EXPECT_EQ(link().pendingQueue.head->bytes[8], 0x79);
  const Lines trace = Take();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "Callback s1"), 0);
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "Callback sy"), 0);
}

TEST_P(TransmitReentryTest, RetransmitStopsWhenTheWrittenElementIsGone) {
  Ready();
  const std::vector<Bytes> sent = SendN(3);
  Take();
  const bool notice = GetParam() == Trigger::kNotice;
  if (notice) h.config().time = 40000;
  h.host().On(notice ? ACTIVITY : WriteComm(sent[0]), [this] { StopAndSend(); });
  engine().RetransmitAll();
  const Lines expected =
      notice ? Seq(SentLog(sent[0]), TICK, ACTIVITY, StopAndSendLines(3), WriteComm(sent[0], 0))
             : Seq(Written(sent[0]), StopAndSendLines(3));
  EXPECT_EQ(Take(), expected);
  EXPECT_EQ(link().inFlightQueue.count, 1);
}

// An allocator that hands the block freed last out again: a host call of the waiting frame's
// write releases it and sends a frame that waits in the same block. Only the serial tells it from
// the frame just written, so it is neither moved in flight nor counted as written.
TEST_F(TransmitTest, FlushPendingLeavesAFrameMadeInTheWrittenElementsBlockWaiting) {
  h.config().reuseFreed = true;
  Ready();
  const Bytes big(t7::MAX_DATA_PAYLOAD, 0x42);
  const auto fillWindow = [&] {
    for (int i = 0; i < t7::WINDOW_SIZE; ++i) ASSERT_EQ(Send(big), 1);
  };
  fillWindow();
  ASSERT_EQ(Send({0x61}), 1);  // waits: the window is full
  const t7::QueuedFrame* waiting = link().pendingQueue.head;
  const Bytes waitingFrame(waiting->bytes, waiting->bytes + waiting->length);
  Take();
  h.host().On(WriteComm(waitingFrame), [&] {
    engine().ResetLink();  // the waiting frame is the only element left, and freed last
    engine().EnterGame();
    fillWindow();                // in new blocks: too big for the freed one
    ASSERT_EQ(Send({0x62}), 1);  // waits, in the freed frame's block
  });
  ASSERT_EQ(Feed(Svc(0x24, SEQ0, 31)), 1);  // acknowledges all 16: FlushPending writes 0x61
  EXPECT_EQ(link().inFlightQueue.count, t7::WINDOW_SIZE);
  ASSERT_EQ(link().pendingQueue.count, 1);
  EXPECT_EQ(link().pendingQueue.head, waiting);  // the same block, a new element
  EXPECT_EQ(link().pendingQueue.head->bytes[8], 0x62);
}

// The retransmitted frame is released inside its write and two new frames are sent, the first in
// its block: the walk ends there, and the second, written a moment ago, is not written again.
TEST_F(TransmitTest, RetransmitEndsWhenTheWrittenElementsBlockHoldsANewFrame) {
  h.config().reuseFreed = true;
  Ready();
  const std::vector<Bytes> sent = SendN(1);
  const t7::QueuedFrame* written = link().inFlightQueue.head;
  Take();
  const Bytes next = Mod(0x20, 17, 127, {0x62});
  h.host().On(WriteComm(sent[0]), [&] {
    engine().StopLink(true);
    engine().StartLink();
    ASSERT_EQ(Feed(Svc(0x24, SEQ0, SEQ0)), 1);  // LINK_UP; the INIT frame released
    ASSERT_EQ(Send({0x61}), 1);
    ASSERT_EQ(link().inFlightQueue.head, written);  // a new frame in the released block
    ASSERT_EQ(Send({0x62}), 1);
  });
  engine().RetransmitAll();
  const Lines trace = Take();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), WriteComm(next)), 1);
}

TEST_F(TransmitTest, RetransmitGoesOnWithTheFollowerWhenTheWrittenElementStays) {
  Ready();
  const std::vector<Bytes> sent = SendN(3);
  Take();
  // A handler that releases the written frame's follower: the walk goes on with what follows.
  h.host().On(WriteComm(sent[0]), [this] {
    t7::QueuedFrame* second = link().inFlightQueue.head->next;
    engine().RemoveFromQueue(link().inFlightQueue, second, true);
  });
  engine().RetransmitAll();
  EXPECT_EQ(Take(), Seq(Written(sent[0]), FREE, Written(sent[2])));
}

INSTANTIATE_TEST_SUITE_P(ByWriteOrNotice, TransmitReentryTest,
                         ::testing::Values(Trigger::kWrite, Trigger::kNotice),
                         [](const ::testing::TestParamInfo<Trigger>& param) {
                           return param.param == Trigger::kWrite ? "Write" : "Notice";
                         });

}  // namespace
}  // namespace t7test

namespace t7test {
namespace {

// onSent, called from FlushPending once its frame has moved, stops, resets and sends: the next
// pass looks afresh and finds nothing waiting; the frame sent meanwhile went out at once.
TEST_F(TransmitTest, OnSentFromFlushPendingThatStopsResetsAndSends) {
  Ready();
  SendN(16);
  const Bytes p1 = Mod(0x20, 32, 127, {0x41});
  Send({0x41}, Cb("s1"));
  Send({0x42}, Cb("s2"));
  engine().RemoveFromQueue(link().inFlightQueue, link().inFlightQueue.head, true);
  Take();
  const Bytes x = {0x78};
  h.host().On("Callback s1", [&] {
    engine().StopLink(true);
    engine().EnterGame();
    engine().SendData(x.data(), 1, nullptr, nullptr);
  });
  EXPECT_EQ(engine().FlushPending(), 1);
  EXPECT_EQ(Take(), Seq(Written(p1), "Callback s1", "SetCommDataCallback none",
                        "SetFatalErrorCallback none", TimerDeleted(1), STOPPED_MSG, Frees(17),
                        Written(Mod(0x28, 127, 127, {1}), true, 0), ALLOC,
                        Written(Mod(0x20, 16, 127, {0x78}), false, 0)));
  EXPECT_EQ(link().pendingQueue.count, 0);
  EXPECT_EQ(link().inFlightQueue.count, 1);
}

// Frames are first written in the order
// in which they were built, and wait in inFlightQueue in that order, also when the activity
// notice's handler sends data while QueueFrame is writing the previous frame at once.
TEST_F(TransmitTest, DataSentFromTheNoticeHandlerGoesOutAfterTheFrameBeingWritten) {
  Ready();
  const Bytes y = {0x79};
  h.host().On(ACTIVITY, [&] { EXPECT_EQ(engine().SendData(y.data(), 1, nullptr, nullptr), 1); });
  EXPECT_EQ(Send({0x41}), 1);
  Lines writes;
  for (const std::string& l : Take()) {
    if (l.rfind("Write_Comm", 0) == 0) writes.push_back(l);
  }
  EXPECT_EQ(writes,
            (Lines{WriteComm(Mod(0x20, 16, 127, {0x41})), WriteComm(Mod(0x20, 17, 127, {0x79}))}));
  std::vector<int> order;
  for (const t7::QueuedFrame* e = link().inFlightQueue.head; e != nullptr; e = e->next) {
    order.push_back(e->bytes[5]);
  }
  EXPECT_EQ(order, (std::vector<int>{16, 17}));
}

// A frame sent from inside the allocation of the frame before it was built later: it goes
// out, or waits, behind that frame, whether the window had room or frames were waiting.
TEST_F(TransmitTest, DataSentFromInsideTheAllocationStaysBehindTheFrameAllocated) {
  struct Case {
    const char* name;
    int sentBefore;  // 0: the window has room; 17: 16 in flight and one waiting
    std::vector<int> inFlight;
    std::vector<int> waiting;
  };
  for (const Case& c :
       {Case{"window free", 0, {16, 17}, {}}, Case{"frames waiting", 17, {}, {32, 33, 34}}}) {
    SCOPED_TRACE(c.name);
    Ready();
    SendN(c.sentBefore);
    Take();
    const Bytes y = {0x79};
    h.host().On("TaggedAlloc \"t7n001\"",
                [&] { EXPECT_EQ(engine().SendData(y.data(), 1, nullptr, nullptr), 1); });
    EXPECT_EQ(Send({0x41}), 1);
    Take();
    std::vector<int> inFlight;
    for (const t7::QueuedFrame* e = link().inFlightQueue.head; e != nullptr; e = e->next) {
      inFlight.push_back(e->bytes[5]);
    }
    std::vector<int> waiting;
    for (const t7::QueuedFrame* e = link().pendingQueue.head; e != nullptr; e = e->next) {
      waiting.push_back(e->bytes[5]);
    }
    if (c.sentBefore == 0) {
      EXPECT_EQ(inFlight, c.inFlight);
    } else {
      EXPECT_EQ(inFlight.size(), 16u);
    }
    EXPECT_EQ(waiting, c.waiting);
    engine().StopLink(true);
    Take();
  }
}

// Inside the immediate write of frame A the host sends T (it waits: A is being placed) and X;
// inside X's allocation it resets the link, leaves for a game and sends T2, which the allocator
// puts in T's freed block. T2 was built after X, so X goes first; only T's serial tells the tail
// that X remembered from T2 at the same address.
TEST_F(TransmitTest, AFrameSentInsideTheAllocationStaysBehindItWhenItTakesTheOldTailsBlock) {
  h.config().reuseFreed = true;
  Ready();
  const Bytes a = Mod(0x20, 16, 127, {0x41});
  const Bytes x = {0x58, 0x58};  // bigger than T: a block of its own
  h.host().On(WriteComm(a), [&] {
    ASSERT_EQ(Send({0x54}), 1);  // T waits
    const t7::QueuedFrame* t = link().pendingQueue.tail;
    h.host().On("TaggedAlloc", [&, t] {
      engine().ResetLink();  // T, the only element, freed last
      engine().EnterGame();
      ASSERT_EQ(Send({0x55}), 1);  // T2, in T's block
      ASSERT_EQ(link().pendingQueue.tail, t);
    });
    ASSERT_EQ(Send(x), 1);
  });
  ASSERT_EQ(Send({0x41}), 1);
  std::vector<std::uint8_t> order;  // the first data byte of each frame in flight
  for (const t7::QueuedFrame* e = link().inFlightQueue.head; e != nullptr; e = e->next) {
    order.push_back(e->bytes[t7::OFFSET_PAYLOAD]);
  }
  EXPECT_EQ(order, (std::vector<std::uint8_t>{0x41, 0x58, 0x55}));
}

// The window holds at most 16 frames, also when the activity notice's
// handler sends data while QueueFrame writes the sixteenth at once.
TEST_F(TransmitTest, WindowHoldsSixteenAlsoWhenTheNoticeHandlerSends) {
  Ready();
  SendN(15);
  Take();
  h.config().time = 20000;  // the next write gives a notice
  const Bytes y = {0x79};
  h.host().On(ACTIVITY, [&] { EXPECT_EQ(engine().SendData(y.data(), 1, nullptr, nullptr), 1); });
  EXPECT_EQ(Send({0x41}), 1);
  EXPECT_EQ(link().inFlightQueue.count, 16);
  EXPECT_EQ(link().pendingQueue.count, 1);
}

}  // namespace
}  // namespace t7test
