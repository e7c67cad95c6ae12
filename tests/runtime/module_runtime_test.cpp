// The module loaded into the runtime through its entry points, on virtual time, with the test as
// the service at the far end of an in-memory channel.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "runtime/send_pacer.h"

namespace t7::runtime {
namespace {

using test::Bytes;
using test::DataPayload;
using test::Frame;
using test::MemoryChannel;
using test::ServiceFrame;
using test::TempDir;

struct InitCase {
  const char* what;
  ChannelKind kind;
  std::uint32_t speed;
  std::uint8_t speedCode;
};

void PrintTo(const InitCase& c, std::ostream* out) {
  *out << c.what;
}

class InitFrameTest : public ModuleRuntimeTest, public ::testing::WithParamInterface<InitCase> {};

TEST_P(InitFrameTest, CarriesTheRecordWithFlagsAndTheSpeedCodeFromTheCommManager) {
  const InitCase& c = GetParam();
  Load(c.kind, c.speed);
  host->SendMessage(ID_SELF, MSG_SET_FLAGS, {0x0102});
  const Frame init = OpenLink();
  ASSERT_EQ(init.type, FRAME_INIT);
  Bytes expected = test::TestInitRecord();
  expected[INIT_FLAGS_OFFSET] = 0x02;
  expected[INIT_FLAGS_OFFSET + 1] = 0x01;
  expected[INIT_SPEED_OFFSET] = c.speedCode;
  EXPECT_EQ(init.payload, expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, InitFrameTest,
    ::testing::Values(InitCase{"network", ChannelKind::kNetwork, 0, SPEED_CODE_NETWORK},
                      InitCase{"serial 19200", ChannelKind::kSerial, 19200, 19},
                      InitCase{"serial 57600 (not in the table)", ChannelKind::kSerial, 57600,
                               SPEED_CODE_OTHER}),
    test::ByWhat());

TEST_F(ModuleRuntimeTest, BlocksGoBothWaysAndAreAcknowledgedInOrder) {
  Load();
  OpenLink();
  std::vector<std::string> done;
  // More than a window's worth: the rest waits in the module and follows the acknowledgements.
  constexpr int BLOCKS = WINDOW_SIZE + 4;
  for (int i = 0; i < BLOCKS; ++i) {
    const std::string text = "block " + std::to_string(i);
    ASSERT_EQ(tool->SendBlock(
                  static_cast<std::uint16_t>(0x0100 + i),
                  reinterpret_cast<const std::uint8_t*>(text.data()), text.size(),
                  [&done, i] { done.push_back("sent " + std::to_string(i)); },
                  [&done, i] { done.push_back("acked " + std::to_string(i)); }),
              SEND_ACCEPTED);
  }
  loop.RunFor(1);
  // The service's first ACK released the INIT frame it answered: the whole window is free.
  constexpr int FIRST_WRITTEN = WINDOW_SIZE;
  auto frames = channel->TakeFrames();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(FIRST_WRITTEN));
  EXPECT_EQ(frames[0].type, FRAME_DATA);
  EXPECT_EQ(frames[0].seq, SEQ_FIRST);
  EXPECT_EQ(frames[0].payload, DataPayload(0x0100, "block 0"));
  EXPECT_EQ(tool->Unacknowledged(), static_cast<std::size_t>(BLOCKS));

  // The service acknowledges the first ten and sends a block of its own in the same chunk.
  Bytes chunk = ServiceFrame(FRAME_ACK, SEQ_INITIAL, SEQ_FIRST + 9);
  const Bytes data =
      ServiceFrame(FRAME_DATA, SEQ_FIRST, SEQ_FIRST + 9, DataPayload(0xBEEF, "yo\x01"));
  chunk.insert(chunk.end(), data.begin(), data.end());
  channel->Receive(chunk);
  loop.RunFor(1);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], (std::pair<std::uint16_t, std::string>{0xBEEF, "yo\x01"}));
  EXPECT_EQ(tool->Acknowledged(), 10u);
  frames = channel->TakeFrames();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(BLOCKS - FIRST_WRITTEN));  // those that waited
  EXPECT_EQ(frames[0].seq, SEQ_FIRST + FIRST_WRITTEN);
  EXPECT_EQ(frames[0].ack, SEQ_INITIAL);  // fixed when it was built, before the service's block

  channel->Receive(ServiceFrame(FRAME_ACK, SEQ_FIRST, SEQ_FIRST + BLOCKS - 1));
  loop.RunFor(1);
  EXPECT_EQ(tool->Unacknowledged(), 0u);
  std::vector<std::string> acked;
  for (const auto& entry : done) {
    if (entry.rfind("acked", 0) == 0) acked.push_back(entry);
  }
  ASSERT_EQ(acked.size(), static_cast<std::size_t>(BLOCKS));
  for (int i = 0; i < BLOCKS; ++i) EXPECT_EQ(acked[i], "acked " + std::to_string(i));
  EXPECT_EQ(std::count_if(done.begin(), done.end(),
                          [](const std::string& s) { return s.rfind("sent", 0) == 0; }),
            BLOCKS);
  EXPECT_EQ(host->Counters().sent.at(FRAME_DATA).frames, static_cast<std::uint64_t>(BLOCKS));
  EXPECT_EQ(host->Counters().received.at(FRAME_DATA).frames, 1u);
}

TEST_F(ModuleRuntimeTest, AClientMayAnswerABlockFromInsideItsDelivery) {
  Load();
  OpenLink();
  tool->OnBlock([this](std::uint16_t token, const std::uint8_t* data, std::size_t length) {
    tool->SendBlock(token, data, length);
  });
  channel->Receive(ServiceFrame(FRAME_DATA, SEQ_FIRST, SEQ_INITIAL, DataPayload(7, "echo")));
  const auto frames = channel->TakeFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, DataPayload(7, "echo"));
}

TEST_F(ModuleRuntimeTest, TheChannelsEndStopsTheLinkWithTheDriversText) {
  Load();
  OpenLink();
  channel->End(TEXT_REMOTE_CLOSED);
  loop.RunFor(1);
  EXPECT_EQ(alerts, (std::vector<std::string>{TEXT_REMOTE_CLOSED}));
  EXPECT_EQ(events, (std::vector<std::uint32_t>{EVENT_LINK_UP, EVENT_LINK_STOPPED}));
  EXPECT_EQ(host->LiveTimers(), 0u);
  const char text[] = "x";
  EXPECT_EQ(tool->SendBlock(1, reinterpret_cast<const std::uint8_t*>(text), 1), SEND_REFUSED);
  EXPECT_EQ(tool->Start(), RESULT_FAILED);  // the comm manager has no channel to give
}

TEST_F(ModuleRuntimeTest, ASilentServiceEndsTheOpeningOnTheVirtualClock) {
  Load();
  ASSERT_EQ(tool->Start(), RESULT_DONE);
  loop.RunFor(SERVICE_SILENCE_MS);
  EXPECT_EQ(alerts, (std::vector<std::string>{TEXT_INIT_UNACKED}));
  EXPECT_EQ(events, (std::vector<std::uint32_t>{EVENT_LINK_STOPPED}));
  EXPECT_GT(host->Counters().sent.at(FRAME_INIT).frames, 1u);  // it probed meanwhile
}

TEST_F(ModuleRuntimeTest, AReleasedLineHoldsInputUntilTheModuleReturns) {
  Load();
  OpenLink();
  host->SendMessage(ID_SELF, MSG_ENTER_GAME);
  channel->Receive(
      ServiceFrame(FRAME_LINK_CONTROL, SEQ_INITIAL, SEQ_INITIAL, {LINK_CONTROL_RELEASE}));
  EXPECT_EQ(events.back(), EVENT_LINE_RELEASED);
  EXPECT_TRUE(host->LineReleased());
  EXPECT_FALSE(host->ModuleReading());
  channel->written.clear();

  EXPECT_EQ(host->SendMessage(ID_SELF, MSG_RESUME), RESUME_OK);
  EXPECT_FALSE(host->LineReleased());
  // Its length bytes are fixed values, so it is compared whole rather than split as a frame.
  EXPECT_EQ(channel->written, Bytes(RETURN_FRAME, RETURN_FRAME + RETURN_FRAME_LENGTH));
  channel->Receive(
      ServiceFrame(FRAME_LINK_CONTROL, SEQ_INITIAL, SEQ_INITIAL, {LINK_CONTROL_RESTORE}));
  EXPECT_EQ(events.back(), EVENT_LINK_RESTORED);
}

TEST_F(ModuleRuntimeTest, EndingTheModuleWithFramesInFlightLeavesNothingLive) {
  Load();
  OpenLink();
  const char text[] = "pending";
  for (int i = 0; i < WINDOW_SIZE + 2; ++i) {
    ASSERT_EQ(tool->SendBlock(1, reinterpret_cast<const std::uint8_t*>(text), 7), SEND_ACCEPTED);
  }
  EXPECT_GT(host->Allocator().LiveCount(), 0u);
  tool.reset();
  host->EndModule();
  EXPECT_EQ(host->Allocator().LiveCount(), 0u);
  EXPECT_EQ(host->LiveTimers(), 0u);
  EXPECT_FALSE(host->ModuleReading());
}

TEST_F(ModuleRuntimeTest, TheLogNamesFramesAndTheirFields) {
  Load();
  OpenLink();
  auto has = [this](const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(part) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("DIAG_TRACE Executing atom T7_START"));
  EXPECT_TRUE(has("DIAG_FRAME_SENT INIT seq=127 ack=127 len=63 payload=60 | 5A "));
  EXPECT_TRUE(has("DIAG_FRAME_RECEIVED ACK (from service) seq=127 ack=127 len=3 payload=0 | 5A"));
}

// SendPacer against the real module: blocks wait in the pacer, not in the module's pending
// queue, so every DATA frame is built when it can be written and carries a fresh ack byte.
TEST_F(ModuleRuntimeTest, ThePacerHandsOverOnlyWhatTheWindowWritesAtOnce) {
  Load();
  OpenLink();
  SendPacer pacer(loop, *tool);
  constexpr int BLOCKS = 3 * WINDOW_SIZE;
  for (int i = 0; i < BLOCKS; ++i) pacer.Queue(static_cast<std::uint16_t>(i), Bytes(4, 'x'));
  loop.RunFor(1);
  auto frames = channel->TakeFrames();
  ASSERT_EQ(frames.size(), std::size_t{WINDOW_SIZE});
  EXPECT_EQ(ModuleEngine()->link().pendingQueue.count, 0u);
  EXPECT_EQ(pacer.Handed(), std::uint64_t{WINDOW_SIZE});
  EXPECT_EQ(pacer.Unacknowledged(), std::uint64_t{BLOCKS});

  // A block of the service, then an acknowledgement of half the window: the frames that follow
  // acknowledge the service's block, since they were built after it.
  channel->Receive(ServiceFrame(FRAME_DATA, SEQ_FIRST, SEQ_INITIAL, DataPayload(9, "hi")));
  const std::uint8_t halfWindow = SEQ_FIRST + WINDOW_SIZE / 2 - 1;
  channel->Receive(ServiceFrame(FRAME_ACK, SEQ_FIRST, halfWindow));
  loop.RunFor(1);
  std::size_t data = 0;
  for (const Frame& frame : channel->TakeFrames()) {
    if (frame.type != FRAME_DATA) continue;
    ++data;
    EXPECT_EQ(frame.ack, SEQ_FIRST);
  }
  EXPECT_EQ(data, std::size_t{WINDOW_SIZE / 2});
  EXPECT_EQ(ModuleEngine()->link().pendingQueue.count, 0u);
  EXPECT_EQ(pacer.Acknowledged(), std::uint64_t{WINDOW_SIZE / 2});

  // The link ends: what the module held is forgotten, and still counted as unacknowledged.
  channel->End("gone");
  loop.RunFor(1);
  pacer.LinkEnded();
  EXPECT_EQ(pacer.Unacknowledged(), std::uint64_t{BLOCKS - WINDOW_SIZE / 2});
  EXPECT_EQ(pacer.Queued(), std::size_t{BLOCKS - WINDOW_SIZE - WINDOW_SIZE / 2});
}

}  // namespace
}  // namespace t7::runtime
