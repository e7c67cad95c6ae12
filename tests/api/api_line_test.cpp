// The whole link through the C API, with the project's far end on the simulated line and the
// simulated clock: the soak of 10,000 blocks each way, the game's leave and return, reflection,
// and the modem's text and hang-up; what the same runs show of the link on the host runtime.
#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>

#include "api_fixture.h"
#include "line/line_channel.h"
#include "server/service_connection.h"
#include "service/services.h"
#include "service/workload.h"

namespace t7::api::testing {
namespace {

using service::BlockChecker;

constexpr std::size_t OUTSTANDING_MAX = 2 * WINDOW_SIZE;  // blocks sent and not yet acknowledged
constexpr std::uint64_t PUMP_EVERY_MS = 5;
constexpr std::uint64_t GAME_RETRY_MS = 10000;  // FRAME_GAME or its answer lost: leave again
constexpr std::uint64_t GAME_PLAY_MS = 2000;
constexpr std::uint64_t LIMIT_MS = 60 * 60 * 1000;

// CheckingEcho: the service's echo, checking the link's blocks as they arrive.
class CheckingEcho : public service::EchoService {
 public:
  explicit CheckingEcho(BlockChecker& checker) : checker_(checker) {}
  void OnBlock(service::ServiceEngine& engine, std::span<const std::uint8_t> payload) override {
    checker_.Check(payload.size() >= TOKEN_BYTES ? payload.subspan(TOKEN_BYTES) : payload);
    EchoService::OnBlock(engine, payload);
  }

 private:
  BlockChecker& checker_;
};

// How the caller sends: paced by what is outstanding and by the modem's transmit buffer; or
// every block at once until the link's queue is full (the loop a caller writes first), its
// channel taking every byte, or taking bytes only while the modem's buffer is short
// (T7_OPT_WRITE_COUNTS: the link then builds no frame while bytes wait for the line).
enum class Caller { kHandTuned, kUntilFull, kUntilFullShortBuffer };

constexpr std::size_t MODEM_TAKES_UP_TO = 2 * service::DEFAULT_PACE_BYTES;

// EchoRun: numbered blocks through the link to the echo and back, with a game's leave and return
// halfway when asked for.
class EchoRun {
 public:
  EchoRun(const line::LineConfig& config, std::uint64_t blocks, bool game,
          Caller caller = Caller::kHandTuned)
      : line_(loop_, config),
        service_(loop_, line_.serviceEnd(), service::ServiceConfig{},
                 std::make_unique<CheckingEcho>(toService_)),
        client_(loop_, line_.clientEnd()),
        blocks_(blocks),
        half_(game ? blocks / 2 : blocks),
        game_(game),
        caller_(caller) {
    toService_.SetExpected(blocks);
    toModule_.SetExpected(blocks);
    client_.rec.afterBlock = [this](const Recorder::Block& block) {
      toModule_.Check(
          {reinterpret_cast<const std::uint8_t*>(block.data.data()), block.data.size()});
    };
    client_.rec.blocks.reserve(blocks);
    if (caller_ == Caller::kUntilFullShortBuffer) {
      t7_link_set_option(client_.link(), T7_OPT_WRITE_COUNTS, 1);
      client_.rec.take = [this](std::size_t length) {
        const std::size_t waiting = line_.clientEnd().BytesWaiting();
        return static_cast<int>(
            waiting >= MODEM_TAKES_UP_TO ? 0 : std::min(length, MODEM_TAKES_UP_TO - waiting));
      };
    }
  }

  // Run: true when every block came back and (with a game) the link was restored.
  bool Run() {
    service_.Start();
    if (client_.Open() != T7_OK) return false;
    const runtime::TimerId pump = loop_.StartTimer(PUMP_EVERY_MS, true, [this] { Step(); });
    const bool done =
        loop_.RunUntil([this] { return Done() || client_.rec.Saw(T7_EVENT_STOPPED); }, LIMIT_MS);
    loop_.CancelTimer(pump);
    return done && Done();
  }

  const BlockChecker& toService() const { return toService_; }
  const BlockChecker& toModule() const { return toModule_; }
  const Recorder& rec() const { return client_.rec; }
  t7_stats Stats() {
    t7_stats stats = T7_STATS_INIT;
    t7_link_stats(client_.link(), &stats);
    return stats;
  }
  const service::ServiceCounters& serviceCounters() const { return service_.engine().counters(); }
  const line::LineStats lineToService() const { return line_.simulator().aToB.stats(); }

 private:
  bool Settled() {
    return Stats().blocks_acked == next_ && toModule_.delivered() == next_ &&
           toService_.delivered() == next_ && service_.engine().Quiet();
  }
  bool Done() {
    return next_ == blocks_ && Settled() && (!game_ || client_.rec.Saw(T7_EVENT_RESTORED));
  }

  bool MaySend() {
    return caller_ != Caller::kHandTuned ||
           (next_ - Stats().blocks_acked < OUTSTANDING_MAX &&
            line_.clientEnd().BytesWaiting() < service::DEFAULT_PACE_BYTES);
  }

  void Pump(std::uint64_t upTo) {
    while (next_ < upTo && MaySend()) {
      const auto data = service::MakeWorkloadData(next_, service::WORKLOAD_DATA_BYTES);
      if (t7_link_send(client_.link(), service::WORKLOAD_TOKEN, data.data(), data.size()) != T7_OK)
        return;
      ++next_;
    }
  }

  void Step() {
    const std::uint64_t now = loop_.Now();
    if (caller_ == Caller::kUntilFullShortBuffer) t7_link_writable(client_.link());
    if (!client_.rec.Saw(T7_EVENT_UP)) return;
    if (next_ < half_ || !game_) {
      Pump(half_);
      return;
    }
    if (!left_) {
      if (!Settled()) return;
      // The game leaves only with nothing in flight either way: the link forgets its frames.
      // It is refused while the link comes back from a leave that was lost.
      left_ = t7_link_game(client_.link()) == T7_OK;
      since_ = now;
      return;
    }
    if (!client_.rec.Saw(T7_EVENT_LINE_RELEASED)) {
      if (now - since_ >= GAME_RETRY_MS) {
        // FRAME_GAME or its answer lost: a second game is refused, so the link returns first
        // and leaves again once it is up.
        t7_link_return(client_.link());
        left_ = false;
      }
      return;
    }
    if (!returned_) {
      if (now - since_ < GAME_PLAY_MS) return;
      returned_ = t7_link_return(client_.link()) == T7_OK;
      return;
    }
    Pump(blocks_);
  }

  runtime::SimulatedLoop loop_;
  line::SimulatedLine line_;
  BlockChecker toService_;
  BlockChecker toModule_;
  service::ServiceConnection service_;
  LinkOnChannel client_;
  std::uint64_t blocks_;
  std::uint64_t half_;
  bool game_;
  Caller caller_;
  std::uint64_t next_ = 0;
  bool left_ = false;
  bool returned_ = false;
  std::uint64_t since_ = 0;
};

void ExpectAllOnceInOrder(EchoRun& run, std::uint64_t blocks) {
  for (const BlockChecker* checker : {&run.toService(), &run.toModule()}) {
    EXPECT_TRUE(checker->Complete()) << checker->Describe();
    EXPECT_EQ(checker->delivered(), blocks);
    EXPECT_EQ(checker->duplicates(), 0u);
    EXPECT_EQ(checker->reordered(), 0u);
    EXPECT_EQ(checker->damaged(), 0u);
  }
  const t7_stats stats = run.Stats();
  EXPECT_EQ(stats.blocks_sent, blocks);
  EXPECT_EQ(stats.blocks_acked, blocks);
  EXPECT_EQ(run.rec().acks.size(), blocks) << "each acknowledgement reported to the caller";
  EXPECT_EQ(stats.blocks_received, blocks);
  EXPECT_EQ(stats.live_blocks, 0u);
}

// 10,000 blocks each way through bit errors, lost bursts and a game, minutes of line time.
// The caller that paces itself and the one that sends until the link's queue is full.
TEST(ApiLine, SoakTenThousandBlocksEachWayExactlyOnceInOrder) {
  const std::pair<Caller, const char*> callers[] = {
      {Caller::kHandTuned, "hand-tuned caller"},
      {Caller::kUntilFull, "send-until-full caller"},
      {Caller::kUntilFullShortBuffer, "send-until-full caller, channel with a short buffer"}};
  for (const auto& [caller, name] : callers) {
    SCOPED_TRACE(name);
    line::LineConfig config;
    config.bitErrorRate = 1e-4;
    config.dropRate = 0.002;
    config.seed = 7;
    constexpr std::uint64_t BLOCKS = 10000;
    EchoRun run(config, BLOCKS, true, caller);
    ASSERT_TRUE(run.Run()) << run.toService().Describe() << run.toModule().Describe();
    ExpectAllOnceInOrder(run, BLOCKS);
    EXPECT_GT(run.lineToService().bitsFlipped, 1000u) << "the line did its damage";
    EXPECT_GT(run.serviceCounters().framesRetransmitted, 0u);
    EXPECT_GT(run.serviceCounters().naksSent[NAK_BAD_CRC], 0u);
  }
}

TEST(ApiLine, GameLeaveAndReturnOnACleanAndANoisyLine) {
  for (const double ber : {0.0, 1e-4}) {
    SCOPED_TRACE(ber);
    line::LineConfig config;
    config.bitErrorRate = ber;
    EchoRun run(config, 60, true);
    ASSERT_TRUE(run.Run());
    ExpectAllOnceInOrder(run, 60);
    EXPECT_GE(run.serviceCounters().returnFrames, 1u);
  }
}

// A line that sends the link's bytes straight back: its own INIT returns and the link ends.
TEST(ApiLine, ALineThatEchoesEndsTheLinkWithTheReflectionText) {
  runtime::SimulatedLoop loop;
  line::LineConfig config;
  line::SimulatedLine line(loop, config, line::DEFAULT_CHUNK_MS,
                           line::SimulatedLine::Mode::kReflect);
  LinkOnChannel client(loop, line.clientEnd());
  ASSERT_EQ(client.Open(), T7_OK);
  ASSERT_TRUE(loop.RunUntil([&] { return client.rec.Saw(T7_EVENT_STOPPED); }, LIMIT_MS));
  EXPECT_EQ(client.rec.events.back().text, TEXT_REFLECTION);
  EXPECT_LT(loop.Now(), 1000u) << "at the first frame back, not after a time-out";
}

// The service greets with modem text, which the link passes over; its hang-up ends the link.
TEST(ApiLine, AfterTheBannerTheServicesHangUpEndsTheLink) {
  runtime::SimulatedLoop loop;
  line::SimulatedLine line(loop, line::LineConfig{});
  service::ConnectionOptions options;
  options.banner = "CONNECT 33600";
  options.hangupAfterMs = 5000;
  service::ServiceConnection service(loop, line.serviceEnd(), service::ServiceConfig{},
                                     std::make_unique<service::EchoService>(), options);
  service.Start();
  LinkOnChannel client(loop, line.clientEnd());
  ASSERT_EQ(client.Open(), T7_OK);
  ASSERT_TRUE(loop.RunUntil([&] { return client.rec.Saw(T7_EVENT_STOPPED); }, LIMIT_MS));
  EXPECT_EQ(client.rec.events.front().event, T7_EVENT_UP);
  EXPECT_EQ(client.rec.events.back().text, TEXT_NO_CARRIER);
  EXPECT_GE(loop.Now(), options.hangupAfterMs);
}

}  // namespace
}  // namespace t7::api::testing
