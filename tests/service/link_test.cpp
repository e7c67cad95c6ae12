// The module and the service end to end on the simulated line and the simulated clock: the
// soak, the game flow, supervision of a silent client, reflection, and the modem's text.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "demo/demo.h"
#include "line/line_channel.h"
#include "module/tool_entry.h"
#include "runtime/diag_log.h"
#include "runtime/host_runtime.h"
#include "runtime/host_tool.h"
#include "runtime/record_db.h"
#include "server/service_connection.h"
#include "service/services.h"
#include "service/workload.h"
#include "service_wire.h"

namespace t7::service {
namespace {

using line::DEFAULT_CHUNK_MS;
using line::LineConfig;
using line::NANOS_PER_MS;
using line::SimulatedLine;

using demo::DEFAULT_DEMO_LATENCY;
using demo::DemoInitRecord;
using demo::DemoOptions;
using demo::DemoReport;
using demo::DirectionReport;
using demo::GoBackNShare;
using demo::RunDemo;
using testing::Bytes;
using testing::ModuleFrame;
using testing::SplitFrames;

// Every figure of a run that depends on what the line did.
std::vector<std::uint64_t> Fingerprint(const DemoReport& r) {
  return {r.elapsedMs,
          r.toService.framesRetransmitted,
          r.toModule.framesRetransmitted,
          r.host.bytesWritten,
          r.host.bytesRead,
          r.service.crcFailures,
          r.lineToService.bitsFlipped,
          r.lineToModule.dropBursts};
}

void ExpectAllDelivered(const DemoReport& report, std::uint64_t blocks) {
  EXPECT_TRUE(report.ok) << report.fault;
  for (const DirectionReport* d : {&report.toService, &report.toModule}) {
    EXPECT_EQ(d->delivered, blocks);
    EXPECT_EQ(d->acknowledged, blocks);
    EXPECT_EQ(d->duplicates, 0u);
    EXPECT_EQ(d->reordered, 0u);
    EXPECT_EQ(d->damaged, 0u);
  }
  EXPECT_EQ(report.liveBlocks, 0u) << "no tagged block live at the end";
}

// 10,000 blocks each way through bit errors and lost bursts, minutes of line time.
TEST(Link, SoakTenThousandBlocksEachWayExactlyOnceInOrder) {
  DemoOptions options;
  options.blocks = 10000;
  options.line.bitErrorRate = 1e-4;
  options.line.dropRate = 0.002;  // one stretch of 128 bytes in 500
  options.line.seed = 7;
  const DemoReport report = RunDemo(options);
  ExpectAllDelivered(report, options.blocks);
  EXPECT_TRUE(report.gameDone);
  // The line did its damage: the link recovered from it.
  EXPECT_GT(report.lineToService.bitsFlipped, 1000u);
  EXPECT_GT(report.lineToModule.dropBursts, 10u);
  EXPECT_GT(report.toService.framesRetransmitted, 0u);
  EXPECT_GT(report.toModule.framesRetransmitted, 0u);
}

TEST(Link, TheSameSeedGivesTheSameRun) {
  DemoOptions options;
  options.blocks = 300;
  options.line.bitErrorRate = 1e-4;
  options.line.dropRate = 0.005;
  const auto first = RunDemo(options);
  const auto second = RunDemo(options);
  ExpectAllDelivered(first, options.blocks);
  EXPECT_EQ(Fingerprint(first), Fingerprint(second));
  options.line.seed = 2;
  EXPECT_NE(Fingerprint(RunDemo(options)), Fingerprint(first));
}

TEST(Link, GameLeaveAndReturnOnACleanAndANoisyLine) {
  for (const double ber : {0.0, 1e-4}) {
    SCOPED_TRACE(ber);
    DemoOptions options;
    options.blocks = 60;
    options.line.bitErrorRate = ber;
    const DemoReport report = RunDemo(options);
    ExpectAllDelivered(report, options.blocks);
    EXPECT_TRUE(report.gameDone);
    EXPECT_GE(report.service.framesOut[FRAME_LINK_CONTROL], 2u) << "release and restore";
    EXPECT_GE(report.service.returnFrames, 1u);
    EXPECT_GE(report.host.received.at(FRAME_LINK_CONTROL).frames, 2u);
  }
}

// A host for the module on the simulated line, as the demo builds it, for the cases the demo's
// workload does not reach.
class ModuleOnLine {
 public:
  explicit ModuleOnLine(runtime::EventLoop& loop, runtime::Channel& channel) : log_(loop) {
    // T7_TEST_LOG=1 shows the module host's log when a case needs looking into.
    if (std::getenv("T7_TEST_LOG") != nullptr) log_.SetStderr(true);
    std::string error;
    database_ = runtime::RecordDatabase::Open(":memory:", &error);
    database_->Set(INIT_RECORD_ID, DemoInitRecord(), &error);
    host_ = std::make_unique<runtime::HostRuntime>(loop, database_.get(), log_);
    host_->AttachChannel(&channel);
    EXPECT_EQ(host_->LoadModule(), TOOL_INIT_OK);
    tool_ = std::make_unique<runtime::HostTool>(*host_);
    tool_->OnAlert([this](const std::string& text) { alerts.push_back(text); });
    tool_->OnEvent([this](std::uint32_t event) { events.push_back(event); });
  }
  ~ModuleOnLine() {
    tool_.reset();
    host_->EndModule();
    EXPECT_EQ(host_->Allocator().LiveCount(), 0u);
  }
  runtime::HostTool& tool() { return *tool_; }
  runtime::HostRuntime& host() { return *host_; }

  std::vector<std::string> alerts;
  std::vector<std::uint32_t> events;

 private:
  runtime::DiagLog log_;
  std::unique_ptr<runtime::RecordDatabase> database_;
  std::unique_ptr<runtime::HostRuntime> host_;
  std::unique_ptr<runtime::HostTool> tool_;
};

constexpr std::uint64_t LIMIT_MS = 10 * 60 * 1000;

// A line that sends the module's bytes straight back: its own INIT returns with the module's
// direction bit, and the module ends the link.
TEST(Link, ALineThatEchoesEndsTheLinkWithTheReflectionText) {
  runtime::SimulatedLoop loop;
  LineConfig config;
  config.latency = 75 * NANOS_PER_MS;
  SimulatedLine line(loop, config, DEFAULT_CHUNK_MS, SimulatedLine::Mode::kReflect);
  ModuleOnLine module(loop, line.clientEnd());
  ASSERT_EQ(module.tool().Start(), RESULT_DONE);
  ASSERT_TRUE(loop.RunUntil([&] { return !module.alerts.empty(); }, LIMIT_MS));
  EXPECT_EQ(module.alerts.front(), TEXT_REFLECTION);
  EXPECT_EQ(module.host().Counters().reflections, 1u);
  EXPECT_LT(loop.Now(), 1000u) << "at the first frame back, not after a time-out";
  ASSERT_FALSE(module.events.empty());
  EXPECT_EQ(module.events.back(), runtime::EVENT_LINK_STOPPED);
}

// The service's banner reaches the module as modem text; its hang-up ends the link.
TEST(Link, BannerIsModemTextAndTheHangUpEndsTheLink) {
  runtime::SimulatedLoop loop;
  SimulatedLine line(loop, LineConfig{});
  ConnectionOptions options;
  options.banner = "CONNECT 33600";
  options.hangupAfterMs = 5000;
  ServiceConnection service(loop, line.serviceEnd(), ServiceConfig{},
                            std::make_unique<EchoService>(), options);
  std::string doneReason;
  service.OnDone([&](const std::string& reason) { doneReason = reason; });
  service.Start();
  ModuleOnLine module(loop, line.clientEnd());
  ASSERT_EQ(module.tool().Start(), RESULT_DONE);
  ASSERT_TRUE(loop.RunUntil([&] { return !module.alerts.empty(); }, LIMIT_MS));
  EXPECT_EQ(module.alerts.front(), TEXT_NO_CARRIER);
  EXPECT_GE(loop.Now(), options.hangupAfterMs);
  EXPECT_GE(module.host().Counters().modemTextLines, 1u) << "the banner";
  EXPECT_EQ(module.events.front(), runtime::EVENT_LINK_UP);
  loop.RunFor(1000);
  EXPECT_EQ(doneReason, "hung up");
}

// A client that opens the link and then says nothing more is probed and given up; the client's
// end hears the heartbeats and then the close.
TEST(Link, TheServiceGivesUpOnASilentClient) {
  runtime::SimulatedLoop loop;
  LineConfig lineConfig;
  lineConfig.latency = 75 * NANOS_PER_MS;
  SimulatedLine line(loop, lineConfig);
  ServiceConfig config;
  ServiceConnection service(loop, line.serviceEnd(), config, std::make_unique<EchoService>());
  std::string doneReason;
  service.OnDone([&](const std::string& reason) { doneReason = reason; });
  service.Start();

  runtime::Channel& client = line.clientEnd();
  Bytes heard;
  std::string ended;
  client.SetDataHandler([&](const std::uint8_t* bytes, std::size_t count) {
    heard.insert(heard.end(), bytes, bytes + count);
  });
  client.SetEndHandler([&](const std::string& text) { ended = text; });
  client.Start();
  const Bytes init = ModuleFrame(FRAME_INIT, SEQ_INITIAL, SEQ_INITIAL, DemoInitRecord());
  client.Write(init.data(), init.size());

  ASSERT_TRUE(loop.RunUntil([&] { return !ended.empty(); }, LIMIT_MS));
  EXPECT_EQ(ended, runtime::TEXT_REMOTE_CLOSED);
  EXPECT_EQ(doneReason, CloseReasonText(CloseReason::kClientSilent));
  const auto frames = SplitFrames(heard);
  ASSERT_GE(frames.size(), 2u);
  EXPECT_EQ(frames.front().type, FRAME_ACK);
  std::size_t heartbeats = 0;
  for (const auto& frame : frames) heartbeats += frame.type == FRAME_HEARTBEAT ? 1 : 0;
  EXPECT_EQ(heartbeats + 1, frames.size()) << "after the ACK, only probes";
  EXPECT_GE(heartbeats, static_cast<std::size_t>(config.silentLimitMs / config.idleProbeMs) - 1);
  // Given up at the limit, not long after.
  EXPECT_GE(loop.Now(), static_cast<std::uint64_t>(config.silentLimitMs));
  EXPECT_LT(loop.Now(), static_cast<std::uint64_t>(config.silentLimitMs + config.idleProbeMs));
}

// A service on one end of a simulated line and the module on the other, each block the module
// receives checked in order, until all expected have come or the service ended the link.
class ServedModule {
 public:
  ServedModule(const LineConfig& config, std::unique_ptr<ServiceApp> app, std::uint64_t expected,
               const ConnectionOptions& options = {})
      : line_(loop_, config),
        service_(loop_, line_.serviceEnd(), ServiceConfig{}, std::move(app), options),
        module_(loop_, line_.clientEnd()),
        expected_(expected) {
    service_.Start();
    blocks_.SetExpected(expected);
    module_.tool().OnBlock([this](std::uint16_t, const std::uint8_t* data, std::size_t length) {
      blocks_.Check({data, length});
    });
    EXPECT_EQ(module_.tool().Start(), RESULT_DONE);
  }
  ~ServedModule() { module_.tool().Stop(); }

  bool RunUntilLinkUp() {
    return loop_.RunUntil(
        [this] {
          return !module_.events.empty() && module_.events.front() == runtime::EVENT_LINK_UP;
        },
        LIMIT_MS);
  }
  // RunUntilAll: every block delivered; then checks that they came once and in order, that the
  // service did not end the link and that the module raised no alert.
  void RunUntilAll() {
    ASSERT_TRUE(loop_.RunUntil(
        [this] { return blocks_.delivered() == expected_ || service_.done(); }, LIMIT_MS));
    EXPECT_FALSE(service_.done()) << service_.doneReason();
    EXPECT_TRUE(blocks_.Complete()) << blocks_.Describe();
    EXPECT_TRUE(module_.alerts.empty()) << module_.alerts.front();
  }
  ModuleOnLine& module() { return module_; }
  const ServiceCounters& service() const { return service_.engine().counters(); }

 private:
  runtime::SimulatedLoop loop_;
  SimulatedLine line_;
  ServiceConnection service_;
  ModuleOnLine module_;
  BlockChecker blocks_;
  std::uint64_t expected_;
};

// A host that hands its module a whole burst at once, with no pacing: every DATA frame of the
// burst is built at once and carries the acknowledge byte of that moment, so nothing the service
// sends is acknowledged until the burst has gone out. The service goes on taking the burst, holds
// its echoes, and sends them all once the acknowledgements come; the link is never cut off.
TEST(Link, ABurstHandedOverAtOnceIsEchoedInOrderAndNeverCutOff) {
  constexpr std::uint64_t BLOCKS = 3000;
  constexpr std::size_t DATA_BYTES = 38;  // 40-byte blocks with the token
  struct Case {
    const char* name;
    LineConfig line;
  };
  LineConfig loopback;
  loopback.bitsPerSecond = 0;
  loopback.latency = NANOS_PER_MS;
  LineConfig noisy;
  noisy.latency = 75 * NANOS_PER_MS;
  noisy.bitErrorRate = 1e-5;
  for (const Case& c : {Case{"a fast line", loopback}, Case{"a noisy 56k line", noisy}}) {
    SCOPED_TRACE(c.name);
    ConnectionOptions options;
    options.maxLinkBytes = DEFAULT_LINK_BYTES;
    ServedModule link(c.line, std::make_unique<EchoService>(), BLOCKS, options);
    ASSERT_TRUE(link.RunUntilLinkUp());
    for (std::uint64_t i = 0; i < BLOCKS; ++i) {
      const auto data = MakeWorkloadData(i, DATA_BYTES);
      ASSERT_EQ(link.module().tool().SendBlock(WORKLOAD_TOKEN, data.data(), data.size()),
                SEND_ACCEPTED);
    }
    link.RunUntilAll();
  }
}

// The source service through a line with bit errors and lost bursts to a module that only
// acknowledges: every block arrives once and in order, and the service resends no more than the
// damage calls for (before its resends were paced, a real line filled with them: 7436 frames sent
// again for 850 blocks).
TEST(Link, TheSourceThroughANoisyLineResendsLittleMoreThanTheDamage) {
  constexpr std::uint64_t BLOCKS = 1500;
  constexpr double MAX_RESENDS_PER_BLOCK = 1.8;
  LineConfig config;
  config.latency = 75 * NANOS_PER_MS;
  config.bitErrorRate = 1e-4;
  config.dropRate = 0.01;
  config.dropBytes = 64;
  config.seed = 3;
  ServedModule link(
      config, std::make_unique<SourceService>(BLOCKS, WORKLOAD_DATA_BYTES, WORKLOAD_TOKEN), BLOCKS);
  link.RunUntilAll();
  const double perBlock = static_cast<double>(link.service().framesRetransmitted) / BLOCKS;
  EXPECT_LT(perBlock, MAX_RESENDS_PER_BLOCK);
  EXPECT_GT(perBlock, 0.0) << "the line did its damage";
}

TEST(Link, TheGoBackNBoundAtTheDemoLine) {
  LineConfig line;
  line.latency = DEFAULT_DEMO_LATENCY;
  const double clean = GoBackNShare(line, MAX_DATA_PAYLOAD + FRAME_OVERHEAD, MAX_DATA_PAYLOAD);
  EXPECT_DOUBLE_EQ(clean, 119.0 / 128.0) << "the window of 16 covers the round trip";
  line.bitErrorRate = 1e-4;
  const double noisy = GoBackNShare(line, MAX_DATA_PAYLOAD + FRAME_OVERHEAD, MAX_DATA_PAYLOAD);
  EXPECT_GT(noisy, 0.40);
  EXPECT_LT(noisy, 0.50);
}

}  // namespace
}  // namespace t7::service
