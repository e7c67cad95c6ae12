// The channel fails at every step of a link's first seconds, with a client that paces its blocks
// as t7 connect does: the link stops once, with an alert, every block is accounted for, and
// nothing is left live (under the sanitize build, nothing is touched after it went).
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "module_fixture.h"
#include "runtime/send_pacer.h"

namespace t7::runtime {
namespace {

using test::Bytes;
using test::DataPayload;
using test::ServiceFrame;

// Where in the link's life the channel fails.
enum class Step {
  kBeforeInitAnswer,  // the INIT is out, the service has not answered
  kAfterInitAnswer,   // the link is up, nothing to send
  kBlocksQueued,      // blocks wait in the pacer, handing them is posted on the loop
  kBlocksInFlight,    // a window of blocks is written and unacknowledged
  kDuringDelivery,    // from inside the delivery of the service's block
  kDuringLinger,      // every block acknowledged, the client waits for more to arrive
};

enum class Fault {
  kClosed,         // the far end closes: the channel reports its end
  kWritesRefused,  // the system takes no more bytes, the channel still open
};

struct SweepCase {
  std::string what;
  Step step;
  Fault fault;
};

void PrintTo(const SweepCase& c, std::ostream* out) {
  *out << c.what;
}

constexpr int BLOCKS = 3 * WINDOW_SIZE;
constexpr int LINGER_BLOCKS = 3;
constexpr std::uint64_t SETTLE_MS = 1;

std::vector<SweepCase> SweepCases() {
  const std::vector<std::pair<Step, std::string>> steps = {
      {Step::kBeforeInitAnswer, "before the INIT's answer"},
      {Step::kAfterInitAnswer, "after the INIT's answer"},
      {Step::kBlocksQueued, "with blocks queued"},
      {Step::kBlocksInFlight, "with blocks in flight"},
      {Step::kDuringDelivery, "during a delivery"},
      {Step::kDuringLinger, "during the linger"},
  };
  const std::vector<std::pair<Fault, std::string>> faults = {
      {Fault::kClosed, "closed"},
      {Fault::kWritesRefused, "writes refused"},
  };
  std::vector<SweepCase> cases;
  for (const auto& [fault, faultName] : faults) {
    for (const auto& [step, stepName] : steps) {
      cases.push_back({faultName + " " + stepName, step, fault});
    }
  }
  return cases;
}

class LinkFaultSweep : public ModuleRuntimeTest, public ::testing::WithParamInterface<SweepCase> {
 protected:
  void TearDown() override {
    pacer.reset();
    ModuleRuntimeTest::TearDown();
  }

  // LoadPaced: the module with a pacer that follows the link's announcements, as t7 connect's.
  void LoadPaced() {
    Load();
    pacer = std::make_unique<SendPacer>(loop, *tool);
    tool->OnEvent([this](std::uint32_t event) {
      events.push_back(event);
      if (event == EVENT_LINK_UP) pacer->Pump();
      if (event == EVENT_LINK_STOPPED) pacer->LinkEnded();
    });
  }

  void QueueBlocks(int count) {
    for (int i = 0; i < count; ++i) pacer->Queue(static_cast<std::uint16_t>(i), Bytes(4, 'x'));
    queued += count;
  }

  void Inject(Fault fault) {
    if (fault == Fault::kClosed) channel->End(TEXT_REMOTE_CLOSED);
    if (fault != Fault::kWritesRefused) return;
    channel->refuseWrites = true;
    // An idle module writes nothing; the service's heartbeat asks it for an answer.
    const bool up = std::count(events.begin(), events.end(), EVENT_LINK_UP) != 0;
    if (up) {
      loop.Post(
          [this] { channel->Receive(ServiceFrame(FRAME_HEARTBEAT, SEQ_INITIAL, SEQ_INITIAL)); });
    }
  }

  std::unique_ptr<SendPacer> pacer;
  int queued = 0;
};

TEST_P(LinkFaultSweep, StopsTheLinkOnceAndAccountsForEveryBlock) {
  const SweepCase& c = GetParam();
  LoadPaced();
  switch (c.step) {
    case Step::kBeforeInitAnswer:
      ASSERT_EQ(tool->Start(), RESULT_DONE);
      Inject(c.fault);
      break;
    case Step::kAfterInitAnswer:
      OpenLink();
      Inject(c.fault);
      break;
    case Step::kBlocksQueued:
      ASSERT_EQ(tool->Start(), RESULT_DONE);
      QueueBlocks(BLOCKS);
      channel->Receive(ServiceFrame(FRAME_ACK, SEQ_INITIAL, SEQ_INITIAL));
      Inject(c.fault);
      break;
    case Step::kBlocksInFlight:
      OpenLink();
      QueueBlocks(BLOCKS);
      loop.RunFor(SETTLE_MS);
      ASSERT_EQ(pacer->Handed(), std::uint64_t{WINDOW_SIZE});
      Inject(c.fault);
      break;
    case Step::kDuringDelivery:
      OpenLink();
      QueueBlocks(BLOCKS);
      tool->OnBlock([&](std::uint16_t, const std::uint8_t*, std::size_t) { Inject(c.fault); });
      channel->Receive(ServiceFrame(FRAME_DATA, SEQ_FIRST, SEQ_INITIAL, DataPayload(9, "hi")));
      break;
    case Step::kDuringLinger:
      OpenLink();
      QueueBlocks(LINGER_BLOCKS);
      loop.RunFor(SETTLE_MS);
      channel->Receive(ServiceFrame(FRAME_ACK, SEQ_INITIAL, SEQ_FIRST + LINGER_BLOCKS - 1));
      loop.RunFor(SETTLE_MS);
      ASSERT_TRUE(pacer->Idle());
      Inject(c.fault);
      break;
  }
  // Long enough for the module's own time-outs and heartbeats to meet a channel that writes
  // nothing.
  loop.RunFor(SERVICE_SILENCE_MS);

  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), EVENT_LINK_STOPPED);
  EXPECT_EQ(std::count(events.begin(), events.end(), EVENT_LINK_STOPPED), 1);
  EXPECT_FALSE(alerts.empty());
  EXPECT_EQ(tool->Unacknowledged(), 0u);  // nothing waits for a link that ended
  EXPECT_EQ(pacer->Acknowledged() + pacer->Unacknowledged(), static_cast<std::uint64_t>(queued));
  EXPECT_EQ(host->LiveTimers(), 0u);

  // On a channel that still stands, the next link takes the blocks that still wait.
  if (c.fault != Fault::kWritesRefused || pacer->Queued() == 0) return;
  channel->refuseWrites = false;
  const std::uint64_t handed = pacer->Handed();
  ASSERT_EQ(tool->Start(), RESULT_DONE);
  channel->TakeFrames();
  channel->Receive(ServiceFrame(FRAME_ACK, SEQ_INITIAL, SEQ_INITIAL));
  loop.RunFor(SETTLE_MS);
  EXPECT_GT(pacer->Handed(), handed);
  tool->Stop();
  loop.RunFor(SETTLE_MS);
}

INSTANTIATE_TEST_SUITE_P(EveryStep, LinkFaultSweep, ::testing::ValuesIn(SweepCases()),
                         test::ByWhat());

}  // namespace
}  // namespace t7::runtime
