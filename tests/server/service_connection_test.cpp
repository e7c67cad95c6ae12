// A service engine on a channel: the bounds that keep a connection's memory in check against a
// client that sends faster than it takes.
#include "server/service_connection.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "event_doubles.h"
#include "service/services.h"
#include "service/workload.h"
#include "service_wire.h"

namespace t7::service {
namespace {

using testing::Bytes;
using testing::CLIENT_NAME;
using testing::ClientChannel;
using testing::CountingLoop;
using testing::ModuleFrame;

constexpr std::uint64_t SETTLE_MS = 50;

class ServiceConnectionTest : public ::testing::Test {
 protected:
  // Start: the service of kind, or app when given.
  void Start(ServiceKind kind, const ConnectionOptions& options,
             std::unique_ptr<ServiceApp> app = nullptr) {
    ServiceSpec choice;
    choice.kind = kind;
    if (!app) app = MakeService(choice);
    connection.reset();
    channel = std::make_unique<ClientChannel>(loop, CLIENT_NAME);
    sent = 0;
    reason.clear();
    connection = std::make_unique<ServiceConnection>(loop, *channel, ServiceConfig{},
                                                     std::move(app), options);
    connection->OnDone([this](const std::string& why) { reason = why; });
    connection->Start();
    channel->Send(ModuleFrame(FRAME_INIT, SEQ_INITIAL, SEQ_INITIAL, Bytes(64, 0x11)));
  }
  // DATA that never acknowledges the service's own (ack byte 127: nothing received).
  void SendData(std::uint64_t count) {
    for (std::uint64_t i = 0; i < count && !connection->done(); ++i, ++sent) {
      const auto seq = static_cast<std::uint8_t>(SEQ_FIRST + sent % SEQ_CYCLE);
      channel->Send(ModuleFrame(FRAME_DATA, seq, SEQ_INITIAL,
                                MakeWorkloadPayload(WORKLOAD_TOKEN, sent, WORKLOAD_DATA_BYTES)));
    }
    loop.RunFor(SETTLE_MS);
  }

  runtime::SimulatedLoop loop;
  std::unique_ptr<ClientChannel> channel;
  std::unique_ptr<ServiceConnection> connection;
  std::string reason;
  std::uint64_t sent = 0;
};

TEST_F(ServiceConnectionTest, EchoingForAClientThatNeverAcknowledgesIsBoundedInBytes) {
  constexpr std::size_t LIMIT = 32 * MAX_DATA_PAYLOAD;  // 32 full blocks
  struct Case {
    std::size_t limit;
    bool ends;
  };
  for (const Case c : {Case{LIMIT, true}, Case{0, false}}) {
    SCOPED_TRACE(c.limit);
    ConnectionOptions options;
    options.maxLinkBytes = c.limit;
    Start(ServiceKind::kEcho, options);
    for (int round = 0; round < 4; ++round) {
      SendData(SEQ_CYCLE / 4);
      channel->Take();  // the client reads, but acknowledges nothing
    }
    EXPECT_EQ(connection->done(), c.ends);
    if (!c.ends) {
      EXPECT_GT(connection->engine().bytesHeld(), LIMIT) << "without the bound the backlog grows";
      continue;
    }
    EXPECT_LE(connection->engine().bytesHeld(), LIMIT + MAX_DATA_PAYLOAD);
    EXPECT_EQ(
        reason.rfind(std::string(CLIENT_NAME) + " sends faster than it takes: the link holds ", 0),
        0u)
        << reason;
    EXPECT_NE(reason.find("more than its byte limit of 3808"), std::string::npos) << reason;
    EXPECT_FALSE(channel->IsOpen());
  }
}

TEST_F(ServiceConnectionTest, AClientThatLeavesBytesUnreadIsNotReadUntilItTakesThem) {
  constexpr std::size_t BACKLOG = 64;  // a few of the service's ACK frames
  ConnectionOptions options;
  options.maxWriteBacklog = BACKLOG;
  Start(ServiceKind::kSink, options);
  SendData(SEQ_CYCLE / 2);
  EXPECT_TRUE(channel->ReadingPaused());
  EXPECT_LE(channel->BytesWaiting(), BACKLOG + FRAME_OVERHEAD + 1);
  const auto delivered = connection->engine().counters().blocksDelivered;
  EXPECT_LT(delivered, SEQ_CYCLE / 2) << "frames after the pause wait in the channel";

  // The held frames are read once the client takes what waited (their ACKs may pause the
  // reading once more, until the client takes those too).
  for (int take = 0; take < 4 && connection->engine().counters().blocksDelivered < SEQ_CYCLE / 2;
       ++take) {
    channel->Take();
    loop.RunFor(SETTLE_MS);
  }
  EXPECT_EQ(connection->engine().counters().blocksDelivered, SEQ_CYCLE / 2);
  channel->Take();
  loop.RunFor(SETTLE_MS);
  EXPECT_FALSE(channel->ReadingPaused());
  EXPECT_FALSE(connection->done());
}

// ThrowingApp: an application that fails on the first block it gets.
class ThrowingApp final : public ServiceApp {
 public:
  void OnBlock(ServiceEngine&, std::span<const std::uint8_t>) override {
    throw std::runtime_error("no room for the block");
  }
};

// An exception from a link's application ends that link, with its text as the reason; it does
// not leave the loop (where it would end every link of the server).
TEST_F(ServiceConnectionTest, AnExceptionInTheApplicationEndsOnlyItsLink) {
  Start(ServiceKind::kSink, {}, std::make_unique<ThrowingApp>());
  EXPECT_NO_THROW(SendData(1));
  EXPECT_TRUE(connection->done());
  EXPECT_EQ(reason, "a fault ended the link: no room for the block");
  channel->Take();  // what was written before the fault reaches the client; then it closes
  loop.RunFor(SETTLE_MS);
  EXPECT_FALSE(channel->IsOpen());
}

// CountedEcho: an echo link opened on a counting loop, the test its client.
struct CountedEcho {
  static std::unique_ptr<ServiceApp> Echo() {
    ServiceSpec echo;
    echo.kind = ServiceKind::kEcho;
    return MakeService(echo);
  }
  CountedEcho() {
    connection.Start();
    channel.Send(ModuleFrame(FRAME_INIT, SEQ_INITIAL, SEQ_INITIAL, Bytes(64, 0x11)));
    loop.inner.RunFor(SETTLE_MS);
    channel.Take();
  }
  CountingLoop loop;
  ClientChannel channel{loop, CLIENT_NAME};
  ServiceConnection connection{loop, channel, ServiceConfig{}, Echo()};
};

// Every frame heard moves the idle probe's deadline later. The timer is not moved for that: it
// fires when it was set for, finds the deadline later and is set again once; the probe still
// comes exactly when due, DEFAULT_IDLE_PROBE_MS after the last frame heard.
TEST(ServiceConnectionTimer, AFrameHeardMovesTheDeadlineWithoutArmingTheTimerAgain) {
  constexpr std::uint64_t FRAME_EVERY_MS = 100;
  constexpr std::uint64_t FRAMES = 100;  // 10 s: more than three idle probe intervals
  CountedEcho link;
  CountingLoop& loop = link.loop;
  ClientChannel& channel = link.channel;
  ServiceConnection& connection = link.connection;
  ASSERT_EQ(connection.engine().state(), ServiceState::kUp);

  const std::uint64_t probes = connection.engine().counters().probes;  // the one behind the ACK
  const std::size_t startedBefore = loop.started;
  const std::size_t cancelledBefore = loop.cancelled;
  for (std::uint64_t i = 0; i < FRAMES; ++i) {
    channel.Send(ModuleFrame(FRAME_ACK, SEQ_INITIAL, SEQ_INITIAL, {}));
    loop.inner.RunFor(FRAME_EVERY_MS);
  }
  const std::uint64_t intervals = FRAMES * FRAME_EVERY_MS / DEFAULT_IDLE_PROBE_MS;
  EXPECT_EQ(loop.cancelled - cancelledBefore, 0u) << "no timer cancelled for a frame heard";
  EXPECT_LE(loop.started - startedBefore, intervals + 1) << "set again once per interval at most";
  EXPECT_EQ(connection.engine().counters().probes, probes) << "a probe while the client speaks";

  // The client falls silent: the probe comes when due, not before.
  const std::uint64_t lastHeard = loop.Now() - FRAME_EVERY_MS;
  loop.inner.RunFor(lastHeard + DEFAULT_IDLE_PROBE_MS - 1 - loop.Now());
  EXPECT_EQ(connection.engine().counters().probes, probes) << "a probe before it was due";
  loop.inner.RunFor(1);
  EXPECT_EQ(connection.engine().counters().probes, probes + 1) << "no probe when due";
  const auto frames = testing::SplitFrames(channel.Take());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames.front().type, FRAME_HEARTBEAT);
}

// A link with nothing due holds no timer: not the silent limit's of the wait for its INIT, nor
// the stall probe's of an echo once it is acknowledged (idle probes off, as t7 serve runs).
TEST(ServiceConnectionTimer, ALinkWithNothingDueHoldsNoTimer) {
  CountingLoop loop;
  ClientChannel channel{loop, CLIENT_NAME};
  ServiceConfig config;
  config.idleProbeMs = NO_LIMIT;
  ServiceConnection connection{loop, channel, config, CountedEcho::Echo()};
  const auto live = [&loop] { return loop.started - loop.cancelled - loop.fired; };
  connection.Start();
  EXPECT_EQ(live(), 1u) << "the silent limit counts while the INIT is awaited";

  channel.Send(ModuleFrame(FRAME_INIT, SEQ_INITIAL, SEQ_INITIAL, Bytes(64, 0x11)));
  loop.inner.RunFor(SETTLE_MS);
  channel.Send(ModuleFrame(FRAME_ACK, SEQ_INITIAL, SEQ_INITIAL));  // the heartbeat's answer
  loop.inner.RunFor(SETTLE_MS);
  ASSERT_EQ(connection.engine().state(), ServiceState::kUp);
  ASSERT_FALSE(connection.engine().NextDeadline());
  EXPECT_EQ(live(), 0u) << "an idle link up holds a timer";

  channel.Send(ModuleFrame(FRAME_DATA, SEQ_FIRST, SEQ_INITIAL,
                           MakeWorkloadPayload(WORKLOAD_TOKEN, 0, WORKLOAD_DATA_BYTES)));
  loop.inner.RunFor(SETTLE_MS);
  EXPECT_EQ(live(), 1u) << "the echo in flight is timed";
  channel.Send(ModuleFrame(FRAME_ACK, SEQ_FIRST, SEQ_FIRST));
  loop.inner.RunFor(SETTLE_MS);
  EXPECT_EQ(connection.engine().inFlight(), 0u);
  EXPECT_EQ(live(), 0u) << "the acknowledged echo left its timer";
}

// A link whose blocks wait for the client to read is woken by the client's reading alone: while
// the client reads nothing, no timer runs for it; once it reads, the next block goes out at once.
TEST(ServiceConnectionEvents, AWriterWaitingForTheClientIsWokenByItsReadsNotByPolls) {
  constexpr std::uint64_t BLOCKS = 8;
  constexpr std::uint64_t UNREAD_MS = 1000;
  CountedEcho link;
  CountingLoop& loop = link.loop;
  ClientChannel& channel = link.channel;
  ServiceConnection& connection = link.connection;
  ASSERT_EQ(connection.engine().state(), ServiceState::kUp);

  for (std::uint64_t i = 0; i < BLOCKS; ++i) {
    channel.Send(ModuleFrame(FRAME_DATA, static_cast<std::uint8_t>(SEQ_FIRST + i), SEQ_INITIAL,
                             MakeWorkloadPayload(WORKLOAD_TOKEN, i, WORKLOAD_DATA_BYTES)));
  }
  loop.inner.RunFor(SETTLE_MS);
  ASSERT_TRUE(connection.engine().WantsToSend()) << "the echoes wait for the client to read";
  const std::size_t startedBefore = loop.started;
  loop.inner.RunFor(UNREAD_MS);
  EXPECT_LE(loop.started - startedBefore, 1u) << "timers started while the client read nothing";

  std::uint64_t echoed = 0;
  for (std::uint64_t read = 0; read <= BLOCKS && echoed < BLOCKS; ++read) {
    for (const auto& frame : testing::SplitFrames(channel.Take())) {
      echoed += frame.type == FRAME_DATA ? 1 : 0;
    }
    loop.inner.RunFor(0);  // what the loop does now, no time passing
  }
  for (const auto& frame : testing::SplitFrames(channel.Take())) {
    echoed += frame.type == FRAME_DATA ? 1 : 0;
  }
  EXPECT_EQ(echoed, BLOCKS) << "each read lets the next echo out at once";
}

}  // namespace
}  // namespace t7::service
