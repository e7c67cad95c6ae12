// The service engine against frames written as the module writes them.
#include "service/service_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>

#include "link/frame.h"
#include "service/workload.h"
#include "service_wire.h"

namespace t7::service {
namespace {

using testing::Bytes;
using testing::Concat;
using testing::ModuleFrame;
using testing::SplitFrames;
using testing::WireFrame;

constexpr std::uint8_t MODULE_DATA = FRAME_DATA;

class RecordingApp : public ServiceApp {
 public:
  void OnLinkUp(ServiceEngine&) override { ++linkUps; }
  void OnBlock(ServiceEngine& engine, std::span<const std::uint8_t> payload) override {
    blocks.emplace_back(payload.begin(), payload.end());
    if (echo) engine.Submit(payload);
  }
  void OnAcked(ServiceEngine&, std::size_t count) override { acked += count; }
  void OnGameLeft(ServiceEngine&) override { ++gamesLeft; }
  void OnGameReturned(ServiceEngine&) override { ++gamesReturned; }
  void OnClosed(ServiceEngine&, CloseReason reason) override { closed = reason; }
  void OnQuiet(ServiceEngine& engine) override {
    ++quiets;
    if (onQuiet) onQuiet(engine);
  }

  bool echo = false;
  std::function<void(ServiceEngine&)> onQuiet;  // more the application does when told
  int quiets = 0;
  std::vector<Bytes> blocks;
  std::size_t acked = 0;
  int linkUps = 0;
  int gamesLeft = 0;
  int gamesReturned = 0;
  CloseReason closed = CloseReason::kNone;
};

class ServiceEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app = RecordingApp{};
    engine = std::make_unique<ServiceEngine>(config, now, &app);
  }

  std::vector<WireFrame> Feed(const Bytes& bytes) {
    engine->OnBytes(bytes.data(), bytes.size(), now);
    return SplitFrames(engine->TakeOutput());
  }
  // RunUntil: the owner's loop: OnTime at every deadline up to the time given.
  std::vector<WireFrame> RunUntil(Millis until) {
    Bytes out;
    while (auto deadline = engine->NextDeadline()) {
      if (*deadline > until) break;
      now = std::max(now, *deadline);
      engine->OnTime(now);
      const auto written = engine->TakeOutput();
      out.insert(out.end(), written.begin(), written.end());
    }
    now = until;
    return SplitFrames(out);
  }
  std::vector<WireFrame> Open() {
    return Feed(ModuleFrame(FRAME_INIT, SEQ_INITIAL, SEQ_INITIAL, initRecord));
  }
  static Bytes Data(std::uint8_t seq, std::uint8_t ack, std::uint64_t index) {
    return ModuleFrame(MODULE_DATA, seq, ack, MakeWorkloadPayload(WORKLOAD_TOKEN, index, 20));
  }
  // Service blocks: submitted payloads numbered from 0.
  void SubmitBlocks(std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i) {
      engine->Submit(MakeWorkloadPayload(WORKLOAD_TOKEN, submitted++, 20));
    }
  }

  ServiceConfig config;
  RecordingApp app;
  Millis now = 1000;
  std::unique_ptr<ServiceEngine> engine;
  Bytes initRecord = Bytes(64, 0x11);
  std::uint64_t submitted = 0;
};

TEST_F(ServiceEngineTest, InitIsAnsweredWithAckAndBringsTheLinkUp) {
  EXPECT_EQ(engine->state(), ServiceState::kAwaitingInit);
  const auto out = Open();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].type, FRAME_ACK);
  EXPECT_EQ(out[0].seq, SEQ_INITIAL);
  EXPECT_EQ(out[0].ack, SEQ_INITIAL);
  EXPECT_TRUE(out[0].payload.empty());
  // Behind it a heartbeat, whose answer is the first measure of the round trip.
  EXPECT_EQ(out[1].type, FRAME_HEARTBEAT);
  EXPECT_EQ(out[1].seq, SEQ_INITIAL);
  EXPECT_FALSE(engine->roundTrip().Measured());
  now += 180;
  Feed(ModuleFrame(FRAME_ACK, SEQ_INITIAL, SEQ_INITIAL));
  EXPECT_EQ(engine->roundTrip().Smoothed(), 180);
  EXPECT_EQ(engine->state(), ServiceState::kUp);
  EXPECT_EQ(app.linkUps, 1);
  EXPECT_EQ(Bytes(engine->initRecord().begin(), engine->initRecord().end()), initRecord);
}

// Frames are counted by type: each type the vocabulary knows on its own, every other code in one
// count of its own, never in a known type's.
TEST_F(ServiceEngineTest, FramesAreCountedByTypeAndUnknownCodesTogether) {
  std::vector<WireFrame> out = Open();
  const Bytes frames = Concat({ModuleFrame(FRAME_ACK, SEQ_INITIAL, SEQ_INITIAL),
                               ModuleFrame(FRAME_HEARTBEAT, SEQ_INITIAL, SEQ_INITIAL),
                               ModuleFrame(FRAME_IGNORED, SEQ_INITIAL, SEQ_INITIAL),
                               ModuleFrame(0x00, SEQ_INITIAL, SEQ_INITIAL),
                               ModuleFrame(0x31, SEQ_INITIAL, SEQ_INITIAL),
                               ModuleFrame(0x7F, SEQ_INITIAL, SEQ_INITIAL)});
  const auto answers = Feed(frames);
  out.insert(out.end(), answers.begin(), answers.end());
  const ServiceCounters& counters = engine->counters();
  struct Expected {
    std::uint8_t type;
    std::uint64_t in;
  };
  for (const Expected& c : {Expected{FRAME_INIT, 1}, Expected{FRAME_ACK, 1},
                            Expected{FRAME_HEARTBEAT, 1}, Expected{FRAME_IGNORED, 1},
                            Expected{FRAME_DATA, 0}, Expected{FRAME_NAK, 0}, Expected{0x31, 3}}) {
    EXPECT_EQ(counters.framesIn[c.type], c.in) << "type 0x" << std::hex << int{c.type};
  }
  EXPECT_EQ(counters.framesIn.other(), 3u);
  EXPECT_EQ(counters.unexpected, 4u) << "IGNORED and the three unknown codes";
  for (const std::uint8_t type : {FRAME_ACK, FRAME_HEARTBEAT, FRAME_NAK, FRAME_DATA}) {
    const auto written = std::count_if(out.begin(), out.end(),
                                       [type](const WireFrame& f) { return f.type == type; });
    EXPECT_EQ(counters.framesOut[type], static_cast<std::uint64_t>(written))
        << "type 0x" << std::hex << int{type};
  }
  EXPECT_EQ(counters.framesOut.other(), 0u);
}

TEST_F(ServiceEngineTest, DataInSequenceIsDeliveredAndAcknowledgedCumulatively) {
  Open();
  std::vector<WireFrame> out;
  for (std::uint8_t i = 0; i < 3; ++i) {
    out = Feed(Data(static_cast<std::uint8_t>(SEQ_FIRST + i), SEQ_INITIAL, i));
    EXPECT_TRUE(out.empty()) << "below ackEvery nothing is written at once";
  }
  // The fourth forces an ACK naming it, with the service's own number (none sent: 127).
  out = Feed(Data(SEQ_FIRST + 3, SEQ_INITIAL, 3));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FRAME_ACK);
  EXPECT_EQ(out[0].ack, SEQ_FIRST + 3);
  EXPECT_EQ(out[0].seq, SEQ_INITIAL);
  ASSERT_EQ(app.blocks.size(), 4u);
  EXPECT_EQ(WorkloadIndex(std::span(app.blocks[3]).subspan(TOKEN_BYTES)), 3u);

  // One more, then quiet: the ACK comes after the ack delay.
  EXPECT_TRUE(Feed(Data(SEQ_FIRST + 4, SEQ_INITIAL, 4)).empty());
  EXPECT_FALSE(engine->Quiet());
  out = RunUntil(now + config.ackDelayMs);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FRAME_ACK);
  EXPECT_EQ(out[0].ack, SEQ_FIRST + 4);
  EXPECT_TRUE(engine->Quiet());
}

// An application waiting for its link to carry what it has is told when the link becomes Quiet,
// at the end of the event that made it so: not while a block is in flight or an acknowledgement
// owed, not again while the link stays quiet, and again after a block it submits when told.
TEST_F(ServiceEngineTest, TheLinkTellsOnceEachTimeItBecomesQuiet) {
  Open();
  Feed(ModuleFrame(FRAME_ACK, SEQ_INITIAL, SEQ_INITIAL));  // the answer to the first heartbeat
  EXPECT_EQ(app.quiets, 0) << "a link that has not been busy is not told";
  SubmitBlocks(2);
  engine->TakeOutput();
  Feed(ModuleFrame(FRAME_ACK, SEQ_INITIAL, SEQ_FIRST));
  EXPECT_EQ(app.quiets, 0) << "one block is still in flight";
  Feed(ModuleFrame(FRAME_ACK, SEQ_INITIAL, SEQ_FIRST + 1));
  EXPECT_EQ(app.quiets, 1);

  // The module's block: its acknowledgement is owed until the ACK after the delay.
  Feed(Data(SEQ_FIRST, SEQ_FIRST + 1, 0));
  EXPECT_EQ(app.quiets, 1) << "an acknowledgement is owed";
  app.onQuiet = [this](ServiceEngine& told) {
    app.onQuiet = nullptr;
    told.Submit(MakeWorkloadPayload(WORKLOAD_TOKEN, submitted++, 20));
  };
  const auto out = RunUntil(now + config.ackDelayMs);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].type, FRAME_ACK);
  EXPECT_EQ(out[1].type, FRAME_DATA) << "a block submitted when told goes out at once";
  EXPECT_EQ(app.quiets, 2);
  Feed(ModuleFrame(FRAME_ACK, SEQ_FIRST, SEQ_FIRST + 2));
  EXPECT_EQ(app.quiets, 3);

  RunUntil(now + 2 * config.idleProbeMs);  // idle heartbeats
  EXPECT_EQ(app.quiets, 3) << "a link that stays quiet is not told again";
}

// Once the service stops taking, a client that streams cannot keep its link busy: new blocks
// are neither delivered nor acknowledged (the module keeps them), and nothing asks for them;
// the echoes of what was taken still go out and are released by the module's acknowledgement,
// and then the link is quiet.
TEST_F(ServiceEngineTest, AfterStopTakingNewBlocksAreNeitherTakenNorAcknowledged) {
  app.echo = true;
  Open();
  Feed(Data(SEQ_FIRST, SEQ_INITIAL, 0));  // taken: its echo goes out
  engine->StopTaking();
  std::vector<WireFrame> out;
  // The first not taken acknowledges the echo (the module's DATA carries its ack byte); the
  // next, and their repeats, come with that ack byte too, or with an older one.
  for (const std::uint8_t ack : {std::uint8_t{SEQ_FIRST}, std::uint8_t{SEQ_INITIAL}}) {
    for (std::uint8_t i = 1; i < 6; ++i) {
      const auto written = Feed(Data(static_cast<std::uint8_t>(SEQ_FIRST + i), ack, i));
      out.insert(out.end(), written.begin(), written.end());
    }
  }
  EXPECT_EQ(app.acked, 1u) << "the echo is released by the ack byte of DATA not taken";
  // A heartbeat naming the module's last DATA: answered with an ACK, not a NAK for the rest.
  const auto answer = Feed(ModuleFrame(FRAME_HEARTBEAT, SEQ_FIRST + 5, SEQ_FIRST));
  out.insert(out.end(), answer.begin(), answer.end());
  const auto later = RunUntil(now + 3 * config.stallProbeMs);
  out.insert(out.end(), later.begin(), later.end());
  ASSERT_EQ(app.blocks.size(), 1u);
  EXPECT_EQ(engine->counters().blocksNotTaken, 10u);
  EXPECT_EQ(engine->counters().staleAcks, 0u) << "an older ack byte was not read as a newer one";
  for (const auto& frame : out) {
    EXPECT_NE(frame.type, FRAME_NAK);
    EXPECT_TRUE(frame.ack == SEQ_FIRST || frame.ack == SEQ_INITIAL) << "acknowledges only 16";
  }
  EXPECT_EQ(app.acked, 1u);
  EXPECT_TRUE(engine->Quiet());

  // A repeat of the block taken is still answered, so that the module learns it arrived.
  const auto repeat = Feed(Data(SEQ_FIRST, SEQ_INITIAL, 0));
  ASSERT_EQ(repeat.size(), 1u);
  EXPECT_EQ(repeat[0].type, FRAME_ACK);
  EXPECT_EQ(repeat[0].ack, SEQ_FIRST);
}

// A hold on taking (the server's memory above its limit) passes over new blocks as a stop does;
// released, the module's next copy of the first one passed over is taken, the rest follow in
// order, each once. A stop for good is not undone by a release.
TEST_F(ServiceEngineTest, BlocksPassedOverWhileHeldAreTakenWhenWrittenAgain) {
  Open();
  Feed(Data(SEQ_FIRST, SEQ_INITIAL, 0));
  engine->HoldTaking(true);
  for (std::uint8_t i = 1; i < 4; ++i)
    Feed(Data(static_cast<std::uint8_t>(SEQ_FIRST + i), SEQ_INITIAL, i));
  EXPECT_EQ(app.blocks.size(), 1u);
  EXPECT_EQ(engine->counters().blocksNotTaken, 3u);
  engine->HoldTaking(false);
  for (std::uint8_t i = 1; i < 4; ++i)
    Feed(Data(static_cast<std::uint8_t>(SEQ_FIRST + i), SEQ_INITIAL, i));
  ASSERT_EQ(app.blocks.size(), 4u);
  for (std::size_t i = 0; i < app.blocks.size(); ++i) {
    EXPECT_EQ(WorkloadIndex(std::span(app.blocks[i]).subspan(TOKEN_BYTES)), i);
  }

  engine->StopTaking();
  engine->HoldTaking(true);
  engine->HoldTaking(false);
  Feed(Data(SEQ_FIRST + 4, SEQ_INITIAL, 4));
  EXPECT_EQ(app.blocks.size(), 4u) << "a release undid the stop";
}

TEST_F(ServiceEngineTest, AGapIsNakedOnceAndTheAwaitedFrameResolvesIt) {
  Open();
  Feed(Data(16, SEQ_INITIAL, 0));
  auto out = Feed(Data(18, SEQ_INITIAL, 2));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FRAME_NAK);
  EXPECT_EQ(out[0].payload, Bytes{NAK_OUT_OF_SEQUENCE});
  EXPECT_EQ(out[0].ack, 16);
  EXPECT_TRUE(Feed(Data(19, SEQ_INITIAL, 3)).empty()) << "one NAK per gap";
  // The module writes its frames again: 17 resolves, 18 and 19 follow.
  Feed(Concat({Data(17, SEQ_INITIAL, 1), Data(18, SEQ_INITIAL, 2), Data(19, SEQ_INITIAL, 3)}));
  ASSERT_EQ(app.blocks.size(), 4u);
  for (std::uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(WorkloadIndex(std::span(app.blocks[i]).subspan(TOKEN_BYTES)), i);
  }
  // A new gap draws a new NAK.
  out = Feed(Data(22, SEQ_INITIAL, 6));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FRAME_NAK);
  EXPECT_EQ(engine->counters().naksSent[NAK_OUT_OF_SEQUENCE], 2u);
}

// A repeat with nothing missing is the module writing its window again before our ack reached
// it: one ACK for the run tells it what arrived. A NAK would bring the whole window once more,
// and its repeats the next NAK, for as long as the module streams.
TEST_F(ServiceEngineTest, ARepeatedFrameIsNotDeliveredTwiceAndDrawsOneAck) {
  Open();
  Feed(Concat({Data(16, SEQ_INITIAL, 0), Data(17, SEQ_INITIAL, 1)}));
  auto out = Feed(Concat({Data(16, SEQ_INITIAL, 0), Data(17, SEQ_INITIAL, 1)}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FRAME_ACK);
  EXPECT_EQ(out[0].ack, 17);
  EXPECT_EQ(app.blocks.size(), 2u);
  EXPECT_EQ(engine->counters().naksSent[NAK_OUT_OF_SEQUENCE], 0u);
  // With a frame missing, a frame ahead of it after the repeats is a gap: NAKed.
  out = Feed(Data(19, SEQ_INITIAL, 3));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FRAME_NAK);
  EXPECT_EQ(out[0].ack, 17);
}

TEST_F(ServiceEngineTest, HeartbeatAndAckSeqBytesRevealLostModuleFrames) {
  struct Case {
    const char* name;
    std::uint8_t type;
    std::uint8_t moduleSeq;  // the module's last DATA number
    std::uint8_t answer;     // what the service writes
  };
  const Case cases[] = {
      {"heartbeat, nothing lost", FRAME_HEARTBEAT, 16, FRAME_ACK},
      {"heartbeat, 17 lost", FRAME_HEARTBEAT, 17, FRAME_NAK},
      {"ack, 17 lost", FRAME_ACK, 17, FRAME_NAK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Open();
    SubmitBlocks(1);  // the service's own number becomes 16
    engine->TakeOutput();
    Feed(Data(16, SEQ_INITIAL, 0));
    const auto out = Feed(ModuleFrame(c.type, c.moduleSeq, SEQ_FIRST));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, c.answer);
    EXPECT_EQ(out[0].seq, SEQ_FIRST) << "the service's current transmit number";
    EXPECT_EQ(out[0].ack, 16);
  }
}

TEST_F(ServiceEngineTest, AHeartbeatAlwaysGetsItsNakEvenWithOneOutstanding) {
  Open();
  Feed(Data(17, SEQ_INITIAL, 1));  // a gap: NAK outstanding
  const auto out = Feed(ModuleFrame(FRAME_HEARTBEAT, 17, SEQ_INITIAL));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FRAME_NAK);
}

TEST_F(ServiceEngineTest, TheWindowHoldsSixteenAndAcknowledgementsOpenIt) {
  Open();
  SubmitBlocks(20);
  auto out = SplitFrames(engine->TakeOutput());
  ASSERT_EQ(out.size(), SERVICE_WINDOW);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].type, FRAME_DATA);
    EXPECT_EQ(out[i].seq, SEQ_FIRST + i);
  }
  EXPECT_EQ(engine->waiting(), 4u);
  // The module acknowledges up to 20 (the fifth): five more may go.
  out = Feed(ModuleFrame(FRAME_ACK, SEQ_INITIAL, 20));
  EXPECT_EQ(app.acked, 5u);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out.front().seq, 32);
  EXPECT_EQ(out.back().seq, 35);
  EXPECT_EQ(engine->inFlight(), 15u);
}

TEST_F(ServiceEngineTest, ANakWritesEveryUnacknowledgedFrameAgainWithTheCurrentAck) {
  Open();
  SubmitBlocks(5);
  engine->TakeOutput();
  Feed(Data(16, SEQ_INITIAL, 0));
  // The NAK acknowledges 16 and 17; 18 to 20 go out again, and a heartbeat behind them asks
  // whether they all arrived.
  const auto out = Feed(ModuleFrame(FRAME_NAK, 16, 17, {NAK_BAD_CRC}));
  ASSERT_EQ(out.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(out[i].type, FRAME_DATA);
    EXPECT_EQ(out[i].seq, 18 + i);
    EXPECT_EQ(out[i].ack, 16) << "rebuilt with the ack byte of now";
  }
  EXPECT_EQ(out[3].type, FRAME_HEARTBEAT);
  EXPECT_EQ(out[3].seq, 20);
  EXPECT_EQ(app.acked, 2u);
  EXPECT_EQ(engine->counters().framesRetransmitted, 3u);
  EXPECT_EQ(engine->counters().naksReceived[NAK_BAD_CRC], 1u);
}

TEST_F(ServiceEngineTest, SequenceNumbersWrapFrom127To16) {
  Open();
  // 120 blocks, acknowledged as they go: numbers 16..127 and then 16 again.
  std::vector<WireFrame> all;
  for (int round = 0; round < 8; ++round) {
    SubmitBlocks(15);
    auto out = SplitFrames(engine->TakeOutput());
    all.insert(all.end(), out.begin(), out.end());
    Feed(ModuleFrame(FRAME_ACK, SEQ_INITIAL, all.back().seq));
  }
  ASSERT_EQ(all.size(), 120u);
  EXPECT_EQ(all[111].seq, SEQ_LAST);
  EXPECT_EQ(all[112].seq, SEQ_FIRST);
  EXPECT_EQ(app.acked, 120u);
}

// The module builds a DATA frame, and fixes its ack byte, when the host hands it the block; the
// frame may wait in the module's queue for long (and while frames wait the module sends no bare
// FRAME_ACK: its fresh acknowledgements come on heartbeats and NAKs). Such an old ack byte may
// equal the number of a frame the service has just sent: it must not release that frame.
TEST_F(ServiceEngineTest, AnOldAckByteOnADataFrameReleasesNothingNew) {
  Open();
  // 111 blocks sent and acknowledged by the module's heartbeats: numbers 16..126.
  for (int round = 0; round < 111; ++round) {
    SubmitBlocks(1);
    auto out = SplitFrames(engine->TakeOutput());
    ASSERT_EQ(out.size(), 1u);
    Feed(ModuleFrame(FRAME_HEARTBEAT, 40, out[0].seq));
  }
  SubmitBlocks(2);  // numbers 127 and 16, not acknowledged
  engine->TakeOutput();
  ASSERT_EQ(engine->inFlight(), 2u);
  // The module's first DATA frame, built before it had received anything: ack byte 127.
  Feed(Data(16, SEQ_INITIAL, 0));
  EXPECT_EQ(engine->inFlight(), 2u) << "127 here means no frame, not the frame numbered 127";
  EXPECT_EQ(app.acked, 111u);
  Feed(Data(17, SEQ_INITIAL, 1));
  EXPECT_EQ(engine->inFlight(), 2u);
}

// While the module sends no DATA it acknowledges with FRAME_ACK; the DATA it builds afterwards
// carries numbers a whole cycle on, which still count.
TEST_F(ServiceEngineTest, AfterAnIdleSpellTheModulesDataAcksStillCount) {
  Open();
  for (int round = 0; round < 150; ++round) {
    SubmitBlocks(1);
    auto out = SplitFrames(engine->TakeOutput());
    ASSERT_EQ(out.size(), 1u);
    Feed(ModuleFrame(FRAME_ACK, SEQ_INITIAL, out[0].seq));
  }
  SubmitBlocks(3);  // numbers 150 to 152: seq 54 to 56
  engine->TakeOutput();
  Feed(Data(16, SeqOf(151), 0));
  EXPECT_EQ(engine->inFlight(), 1u);
  EXPECT_EQ(app.acked, 152u);
}

TEST_F(ServiceEngineTest, InitInTheMiddleOfALinkAfterANakIsARepeatNotARestart) {
  Open();
  Feed(Data(16, SEQ_INITIAL, 0));
  const auto nak = Feed(Data(18, SEQ_INITIAL, 2));  // 17 is missing
  ASSERT_FALSE(nak.empty());
  ASSERT_EQ(nak[0].type, FRAME_NAK);
  // The module's NAK-driven retransmission brings its INIT (still in flight) back first.
  const auto out =
      Feed(Concat({ModuleFrame(FRAME_INIT, SEQ_INITIAL, SEQ_INITIAL, initRecord),
                   Data(16, SEQ_INITIAL, 0), Data(17, SEQ_INITIAL, 1), Data(18, SEQ_INITIAL, 2)}));
  EXPECT_EQ(app.blocks.size(), 3u) << "16 is not delivered again";
  EXPECT_EQ(app.linkUps, 1);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].type, FRAME_ACK);
}

// A line that outlives its clients (serial, stdio): the next client's INIT, with no NAK that
// could have brought the last one's back, opens the link afresh with the first numbers.
TEST_F(ServiceEngineTest, InitInTheMiddleOfALinkWithoutANakOpensItAfresh) {
  Open();
  Feed(Concat({Data(16, SEQ_INITIAL, 0), Data(17, SEQ_INITIAL, 1)}));
  SubmitBlocks(2);
  engine->TakeOutput();
  ASSERT_EQ(engine->inFlight(), 2u);

  const auto out = Open();
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out[0].type, FRAME_ACK);
  EXPECT_EQ(out[0].seq, SEQ_INITIAL);
  EXPECT_EQ(out[0].ack, SEQ_INITIAL);
  EXPECT_EQ(app.linkUps, 2);
  // What it held for the earlier client is not the new one's.
  EXPECT_EQ(engine->counters().blocksAbandoned, 2u);
  EXPECT_EQ(engine->inFlight() + engine->waiting(), 0u);
  EXPECT_EQ(engine->bytesHeld(), 0u);

  // Its own blocks start from the first number, and the new client's 16 is taken.
  SubmitBlocks(1);
  const auto data = SplitFrames(engine->TakeOutput());
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data[0].type, FRAME_DATA);
  EXPECT_EQ(data[0].seq, SEQ_FIRST);
  Feed(Data(16, SEQ_INITIAL, 9));
  ASSERT_EQ(app.blocks.size(), 3u);
  EXPECT_EQ(app.blocks.back(), MakeWorkloadPayload(WORKLOAD_TOKEN, 9, 20));
}

TEST_F(ServiceEngineTest, GameLeaveAndReturn) {
  Open();
  SubmitBlocks(3);
  engine->TakeOutput();
  Feed(ModuleFrame(FRAME_ACK, SEQ_INITIAL, 16));  // the first is acknowledged, two are not

  // The module resets its link and says it leaves: the service releases the line.
  auto out = Feed(ModuleFrame(FRAME_GAME, SEQ_INITIAL, SEQ_INITIAL, {GAME_LEAVE}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FRAME_LINK_CONTROL);
  EXPECT_EQ(out[0].payload, Bytes{LINK_CONTROL_RELEASE});
  EXPECT_EQ(out[0].seq, SEQ_INITIAL);
  EXPECT_EQ(engine->state(), ServiceState::kInGame);
  EXPECT_EQ(app.gamesLeft, 1);
  EXPECT_EQ(engine->waiting(), 2u) << "unacknowledged blocks wait for the return";

  // A repeated FRAME_GAME (our answer was lost) is answered again; nothing else moves.
  out = Feed(ModuleFrame(FRAME_GAME, SEQ_INITIAL, SEQ_INITIAL, {GAME_LEAVE}));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, Bytes{LINK_CONTROL_RELEASE});
  EXPECT_EQ(app.gamesLeft, 1);

  // No probes and no giving up while the game runs.
  EXPECT_TRUE(RunUntil(now + 10 * config.silentLimitMs).empty());
  EXPECT_EQ(engine->state(), ServiceState::kInGame);

  // RETURN_FRAME, in two chunks: subcode 2, then the waiting blocks from number 16.
  const Bytes returnFrame(RETURN_FRAME, RETURN_FRAME + RETURN_FRAME_LENGTH);
  EXPECT_TRUE(Feed(Bytes(returnFrame.begin(), returnFrame.begin() + 4)).empty());
  out = Feed(Bytes(returnFrame.begin() + 4, returnFrame.end()));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].type, FRAME_LINK_CONTROL);
  EXPECT_EQ(out[0].payload, Bytes{LINK_CONTROL_RESTORE});
  EXPECT_EQ(out[1].type, FRAME_DATA);
  EXPECT_EQ(out[1].seq, SEQ_FIRST);
  EXPECT_EQ(WorkloadIndex(std::span(out[1].payload).subspan(TOKEN_BYTES)), 1u);
  EXPECT_EQ(engine->state(), ServiceState::kUp);
  EXPECT_EQ(app.gamesReturned, 1);

  // The module's DATA is accepted from 16 again. Its RETURN_FRAME probe, repeated because our
  // answer was lost, is answered without starting the numbers over.
  Feed(Data(16, SEQ_INITIAL, 0));
  out = Feed(returnFrame);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, Bytes{LINK_CONTROL_RESTORE});
  EXPECT_EQ(out[0].ack, 16);
  EXPECT_TRUE(Feed(Data(17, SEQ_INITIAL, 1)).empty()) << "17 is still in sequence";
  EXPECT_EQ(app.blocks.size(), 2u);
}

TEST_F(ServiceEngineTest, AFrameOfTheServicesOwnDirectionIsAReflection) {
  Open();
  Bytes own;
  AppendServiceFrame(own, FRAME_ACK, SEQ_INITIAL, SEQ_INITIAL, {});
  EXPECT_TRUE(Feed(own).empty());
  EXPECT_EQ(engine->state(), ServiceState::kClosed);
  EXPECT_EQ(engine->closeReason(), CloseReason::kReflection);
  EXPECT_EQ(app.closed, CloseReason::kReflection);
  EXPECT_FALSE(engine->NextDeadline());
}

TEST_F(ServiceEngineTest, DamagedFramesAreNakedAndTheSearchResumesAfterTheirStart) {
  struct Case {
    const char* name;
    bool split;  // the damaged frame's start byte in an earlier chunk
  };
  for (const Case c : {Case{"one chunk", false}, Case{"two chunks", true}}) {
    SCOPED_TRACE(c.name);
    SetUp();
    Open();
    Bytes damaged = Data(16, SEQ_INITIAL, 0);
    damaged[OFFSET_PAYLOAD + 3] ^= 0x04;
    const Bytes good = Data(16, SEQ_INITIAL, 0);
    std::vector<WireFrame> out;
    if (c.split) {
      out = Feed(Bytes(damaged.begin(), damaged.begin() + 6));
      const auto rest = Feed(Concat({Bytes(damaged.begin() + 6, damaged.end()), good}));
      out.insert(out.end(), rest.begin(), rest.end());
    } else {
      out = Feed(Concat({damaged, good}));
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].type, FRAME_NAK);
    EXPECT_EQ(out[0].payload, Bytes{NAK_BAD_CRC});
    EXPECT_EQ(app.blocks.size(), 1u) << "the good frame behind it is found";
    EXPECT_EQ(engine->counters().crcFailures, 1u);
  }
}

TEST_F(ServiceEngineTest, ALengthAboveTheLimitIsNakedAtOnce) {
  Open();
  Bytes frame = Data(16, SEQ_INITIAL, 0);
  WriteBigEndian16(frame.data() + OFFSET_LENGTH, MAX_LENGTH_FIELD + 1);
  const auto out = Feed(Bytes(frame.begin(), frame.begin() + HEADER_BYTES));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].payload, Bytes{NAK_TOO_LONG});
}

TEST_F(ServiceEngineTest, APartialFrameIsAbandonedAfterTheFrameTimeout) {
  Open();
  const Bytes frame = Data(16, SEQ_INITIAL, 0);
  Feed(Bytes(frame.begin(), frame.begin() + 12));
  auto naks = [](const std::vector<WireFrame>& out) {
    return std::count_if(out.begin(), out.end(), [](const WireFrame& f) {
      return f.type == FRAME_NAK && f.payload == Bytes{NAK_FRAME_TIMEOUT};
    });
  };
  EXPECT_EQ(naks(RunUntil(now + config.frameTimeoutMs - 1)), 0);
  EXPECT_EQ(naks(RunUntil(now + 1)), 1);
  EXPECT_EQ(engine->counters().frameTimeouts, 1u);
}

// The round trip measured at the opening: the module answers the heartbeat behind the first ACK.
constexpr Millis TEST_RTT = 200;

std::size_t DataFrames(const std::vector<WireFrame>& frames) {
  return static_cast<std::size_t>(std::count_if(
      frames.begin(), frames.end(), [](const auto& f) { return f.type == FRAME_DATA; }));
}

// A NAK starts a resend only when the frame it asks for has had the least round trip since its
// last copy was written; one sooner is about an older copy, which is already on its way again.
TEST_F(ServiceEngineTest, ANakResendsOnlyWhatItsModuleCanHaveMissed) {
  struct Step {
    Millis after;           // since the step before (the first: since the blocks were written)
    std::uint8_t ack;       // the NAK's ack byte: the module's last frame in sequence
    std::size_t resent;     // DATA frames written again in answer
    std::uint8_t firstSeq;  // the first of them
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a NAK sooner than a round trip after the frames: none yet", {{TEST_RTT / 2, 127, 0, 0}}},
      {"a NAK a round trip after: all four", {{TEST_RTT, 127, 4, 16}}},
      {"a second NAK for the same frame soon after the resend: none",
       {{TEST_RTT, 127, 4, 16}, {TEST_RTT / 4, 127, 0, 0}}},
      {"the same NAK a round trip after the resend: the resend was lost",
       {{TEST_RTT, 127, 4, 16}, {TEST_RTT, 127, 4, 16}}},
      {"a NAK that acknowledges part of the resend: the rest",
       {{TEST_RTT, 127, 4, 16}, {TEST_RTT, 17, 2, 18}}},
      {"a NAK soon after the resend that acknowledges part of it: none",
       {{TEST_RTT, 127, 4, 16}, {TEST_RTT / 4, 17, 0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Open();
    now += TEST_RTT;
    Feed(ModuleFrame(FRAME_ACK, SEQ_INITIAL, SEQ_INITIAL));  // the opening's round trip
    ASSERT_EQ(engine->roundTrip().Least(), TEST_RTT);
    SubmitBlocks(4);
    engine->TakeOutput();
    for (const Step& step : c.steps) {
      now += step.after;
      const auto out = Feed(ModuleFrame(FRAME_NAK, SEQ_INITIAL, step.ack, {NAK_BAD_CRC}));
      ASSERT_EQ(DataFrames(out), step.resent);
      if (step.resent > 0) {
        EXPECT_EQ(out.front().seq, step.firstSeq);
      }
    }
  }
}

// Module frames ahead of a lost one are kept: when the lost one comes, they follow at once, in
// order, and their copies in the module's resend are repeats.
TEST_F(ServiceEngineTest, FramesAheadOfAGapAreDeliveredWhenItFills) {
  Open();
  Feed(Data(16, SEQ_INITIAL, 0));
  ASSERT_EQ(Feed(Data(18, SEQ_INITIAL, 2)).size(), 1u);  // the NAK
  Feed(Data(19, SEQ_INITIAL, 3));
  EXPECT_EQ(app.blocks.size(), 1u) << "nothing out of order";
  Feed(Concat({Data(17, SEQ_INITIAL, 1), Data(18, SEQ_INITIAL, 2), Data(19, SEQ_INITIAL, 3)}));
  ASSERT_EQ(app.blocks.size(), 4u);
  for (std::uint64_t i = 0; i < 4; ++i) {
    EXPECT_EQ(WorkloadIndex(std::span(app.blocks[i]).subspan(TOKEN_BYTES)), i);
  }
  EXPECT_EQ(engine->counters().framesHeld, 2u);
  EXPECT_EQ(engine->counters().naksSent[NAK_OUT_OF_SEQUENCE], 1u) << "the repeats drew no NAK";
}

// The INIT's speed code names the line's rate; with the round trip it bounds the bytes in flight
// (twice the bandwidth-delay product), below the window of 16, but never below the eight frames
// after which the module acknowledges of its own accord.
TEST_F(ServiceEngineTest, TheLineSpeedOfTheInitBoundsTheBytesInFlight) {
  struct Case {
    const char* name;
    std::uint8_t speedCode;
    std::size_t firstBurst;  // full frames written at once
    std::size_t afterAck;    // written when two are acknowledged a round trip later
  };
  const Case cases[] = {
      {"2400 bit/s: eight frames", SPEED_CODE_TABLE_BASE + 2, ACK_EVERY, 2},
      {"56000 bit/s: the window covers less than the path", SPEED_CODE_TABLE_BASE + 26, 16, 2},
      // Then the rate measured (two frames a round trip) is all that is known: 14 in flight are
      // more than twice that.
      {"no line speed named: the window, then the rate measured", SPEED_CODE_NETWORK, 16, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    initRecord[INIT_SPEED_OFFSET] = c.speedCode;
    Open();
    now += TEST_RTT;
    Feed(ModuleFrame(FRAME_ACK, SEQ_INITIAL, SEQ_INITIAL));
    for (std::uint64_t i = 0; i < 20; ++i) {
      engine->Submit(MakeWorkloadPayload(WORKLOAD_TOKEN, i, WORKLOAD_DATA_BYTES));
    }
    auto out = SplitFrames(engine->TakeOutput());
    EXPECT_EQ(DataFrames(out), c.firstBurst);
    now += TEST_RTT;
    out = Feed(ModuleFrame(FRAME_ACK, SEQ_INITIAL, SEQ_FIRST + 1));
    EXPECT_EQ(DataFrames(out), c.afterAck);
  }
}

TEST_F(ServiceEngineTest, FramesInFlightWithoutProgressDrawAHeartbeat) {
  Open();
  SubmitBlocks(2);
  engine->TakeOutput();
  auto out = RunUntil(now + config.stallProbeMs);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FRAME_HEARTBEAT);
  EXPECT_EQ(out[0].seq, 17) << "the service's current transmit number";
  // The module, missing both, answers with a NAK: both go out again.
  out = Feed(ModuleFrame(FRAME_NAK, SEQ_INITIAL, SEQ_INITIAL, {NAK_OUT_OF_SEQUENCE}));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].seq, 16);
  EXPECT_EQ(out[1].seq, 17);
}

// A frame of ours left unacknowledged draws a heartbeat the stall time after it was written,
// also while the module keeps streaming DATA in sequence (whose ack bytes name only older frames).
TEST_F(ServiceEngineTest, AnUnacknowledgedFrameIsProbedEvenWhileTheModuleStreams) {
  constexpr Millis STEP = 100;
  struct Case {
    const char* name;
    bool moduleStreams;  // module DATA every STEP, its ack byte naming nothing of ours
    bool acknowledged;   // the module's DATA acknowledges our frame after the first STEP
    bool probed;         // a heartbeat within the stall time and a step
  };
  const Case cases[] = {
      {"a silent module", false, false, true},
      {"a module that streams and never names our frame", true, false, true},
      {"a module that streams and acknowledges it", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Open();
    SubmitBlocks(1);  // our frame 16
    engine->TakeOutput();
    const Millis written = now;
    std::size_t heartbeats = 0;
    std::uint64_t next = 0;
    while (now < written + config.stallProbeMs + STEP) {
      for (const WireFrame& frame : RunUntil(now + STEP)) {
        heartbeats += frame.type == FRAME_HEARTBEAT ? 1 : 0;
      }
      if (!c.moduleStreams) continue;
      const std::uint8_t ack = c.acknowledged && next > 0 ? SEQ_FIRST : SEQ_INITIAL;
      for (const WireFrame& frame :
           Feed(Data(static_cast<std::uint8_t>(SEQ_FIRST + next), ack, next))) {
        heartbeats += frame.type == FRAME_HEARTBEAT ? 1 : 0;
      }
      ++next;
    }
    EXPECT_EQ(heartbeats > 0, c.probed);
  }
}

TEST_F(ServiceEngineTest, ALostNakOrResendIsAskedForAgain) {
  Open();
  Feed(Data(16, SEQ_INITIAL, 0));
  ASSERT_EQ(Feed(Data(18, SEQ_INITIAL, 2)).size(), 1u);  // the NAK
  EXPECT_TRUE(Feed(Data(19, SEQ_INITIAL, 3)).empty());
  // The module's resend starts at 17, which is damaged on the way: 18 comes again. The NAK is
  // spent, and a new one goes at once.
  auto out = Feed(Data(18, SEQ_INITIAL, 2));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FRAME_NAK);
  // That NAK is lost too: after the stall time it goes again.
  out = RunUntil(now + config.stallProbeMs);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FRAME_NAK);
  EXPECT_EQ(out[0].payload, Bytes{NAK_OUT_OF_SEQUENCE});
  Feed(Concat({Data(17, SEQ_INITIAL, 1), Data(18, SEQ_INITIAL, 2), Data(19, SEQ_INITIAL, 3)}));
  EXPECT_EQ(app.blocks.size(), 4u);
}

TEST_F(ServiceEngineTest, DataWaitsForRoomOnTheChannel) {
  Open();
  engine->SetSendRoom(200);  // one frame of 128 bytes fits, a second starts in the room left
  for (std::uint64_t i = 0; i < 5; ++i) {
    engine->Submit(MakeWorkloadPayload(WORKLOAD_TOKEN, i, WORKLOAD_DATA_BYTES));
  }
  auto out = SplitFrames(engine->TakeOutput());
  EXPECT_EQ(out.size(), 2u);
  EXPECT_TRUE(engine->WantsToSend());
  // Without room for DATA the module's frames are still acknowledged at once.
  engine->SetSendRoom(0);
  const int last = config.ackEvery - 1;
  for (int i = 0; i < last; ++i) {
    EXPECT_TRUE(Feed(Data(static_cast<std::uint8_t>(16 + i), SEQ_INITIAL, i)).empty());
  }
  out = Feed(Data(static_cast<std::uint8_t>(16 + last), SEQ_INITIAL, last));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FRAME_ACK);
  engine->SetSendRoom(std::nullopt);
  engine->OnWritable(now);
  out = SplitFrames(engine->TakeOutput());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].seq, 18);
  EXPECT_EQ(out[0].ack, 16 + last) << "built now, with the ack of now";
  EXPECT_FALSE(engine->WantsToSend());
}

TEST_F(ServiceEngineTest, ASilentClientIsProbedAndThenGivenUp) {
  Open();
  const Millis opened = now;
  const auto out = RunUntil(opened + config.silentLimitMs - 1);
  const std::size_t probes = config.silentLimitMs / config.idleProbeMs;
  EXPECT_GE(out.size(), probes - 1);
  for (const WireFrame& frame : out) EXPECT_EQ(frame.type, FRAME_HEARTBEAT);
  EXPECT_EQ(engine->state(), ServiceState::kUp);
  RunUntil(opened + config.silentLimitMs);
  EXPECT_EQ(engine->state(), ServiceState::kClosed);
  EXPECT_EQ(engine->closeReason(), CloseReason::kClientSilent);
}

TEST_F(ServiceEngineTest, AnAnsweringClientIsKeptAndOneThatNeverSendsInitIsNot) {
  Open();
  const Millis opened = now;
  while (now < opened + 3 * config.silentLimitMs) {
    for (const WireFrame& frame : RunUntil(now + config.idleProbeMs)) {
      if (frame.type == FRAME_HEARTBEAT) Feed(ModuleFrame(FRAME_ACK, SEQ_INITIAL, SEQ_INITIAL));
    }
  }
  EXPECT_EQ(engine->state(), ServiceState::kUp);

  SetUp();  // a connection that never opens the link
  EXPECT_TRUE(RunUntil(now + config.silentLimitMs).empty());
  EXPECT_EQ(engine->closeReason(), CloseReason::kClientSilent);
}

// Without idle probes a quiet link has no deadline at all and is kept however long it is quiet;
// the silent limit counts only while the service awaits an answer, from when it began to.
TEST_F(ServiceEngineTest, WithoutIdleProbesOnlyAnAwaitedAnswerIsTimed) {
  config.idleProbeMs = NO_LIMIT;
  SetUp();
  Open();
  Feed(ModuleFrame(FRAME_ACK, SEQ_INITIAL, SEQ_INITIAL));  // the opening heartbeat's answer
  EXPECT_TRUE(RunUntil(now + 10 * config.silentLimitMs).empty());
  EXPECT_EQ(engine->state(), ServiceState::kUp);
  EXPECT_FALSE(engine->NextDeadline()) << "a quiet link wakes nothing";

  engine->AdvanceTo(now);
  SubmitBlocks(1);  // after the long quiet, a block of its own that the client must acknowledge
  engine->OnWritable(now);
  ASSERT_FALSE(SplitFrames(engine->TakeOutput()).empty());
  const Millis sent = now;
  for (const WireFrame& frame : RunUntil(sent + config.silentLimitMs - 1)) {
    EXPECT_EQ(frame.type, FRAME_HEARTBEAT) << "stall probes ask for the answer";
  }
  EXPECT_EQ(engine->state(), ServiceState::kUp) << "timed from the block, not from the quiet";
  RunUntil(sent + config.silentLimitMs);
  EXPECT_EQ(engine->state(), ServiceState::kClosed);
  EXPECT_EQ(engine->closeReason(), CloseReason::kClientSilent);
}

// A link that carried a burst (frames held ahead of a gap, a window in flight, blocks waiting)
// and then went quiet gives back the room of its queues: it holds no more than one just opened.
TEST_F(ServiceEngineTest, AQuietLinkHoldsNoMoreRoomAfterABurstThanBefore) {
  constexpr std::uint64_t BLOCKS = SERVICE_WINDOW + 4;  // some wait behind the window
  app.echo = true;
  Open();
  Feed(ModuleFrame(FRAME_ACK, SEQ_INITIAL, SEQ_INITIAL));  // the heartbeat's answer
  engine->ReleaseWhenQuiet();
  const std::size_t idle = engine->RoomHeld();

  Feed(Data(SEQ_FIRST + 1, SEQ_INITIAL, 1));  // ahead of a gap: held
  Feed(Data(SEQ_FIRST, SEQ_INITIAL, 0));
  for (std::uint64_t i = 2; i < BLOCKS; ++i) {
    Feed(Data(static_cast<std::uint8_t>(SEQ_FIRST + i), SEQ_INITIAL, i));
  }
  ASSERT_EQ(app.blocks.size(), BLOCKS);
  ASSERT_EQ(engine->inFlight(), SERVICE_WINDOW);
  ASSERT_GT(engine->waiting(), 0u);
  const auto last = static_cast<std::uint8_t>(SEQ_FIRST + BLOCKS - 1);
  Feed(ModuleFrame(FRAME_ACK, last, static_cast<std::uint8_t>(SEQ_FIRST + SERVICE_WINDOW - 1)));
  Feed(ModuleFrame(FRAME_ACK, last, last));
  ASSERT_TRUE(engine->Quiet());
  EXPECT_GT(engine->RoomHeld(), idle) << "the burst took room";
  engine->ReleaseWhenQuiet();
  EXPECT_EQ(engine->RoomHeld(), idle);
}

TEST_F(ServiceEngineTest, EchoSendsEachBlockBackUnderItsToken) {
  app.echo = true;
  Open();
  const Bytes payload = {0x02, 0x01, 'h', 'i'};
  const auto out = Feed(ModuleFrame(MODULE_DATA, 16, SEQ_INITIAL, payload));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].type, FRAME_DATA);
  EXPECT_EQ(out[0].payload, payload);
  EXPECT_EQ(out[0].ack, 16) << "the echo carries the acknowledgement";
}

}  // namespace
}  // namespace t7::service
