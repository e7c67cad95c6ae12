// The server's orderly stop on a simulated loop: a link that still holds blocks when the drain
// starts ends at the acknowledgement that leaves it quiet, and nothing looks at it meanwhile.
#include "server/serve_drain.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <string>

#include "event_doubles.h"
#include "service/services.h"
#include "service/workload.h"
#include "service_wire.h"

namespace t7::service {
namespace {

using testing::Bytes;
using testing::CLIENT_NAME;
using testing::ModuleFrame;

constexpr std::uint64_t SETTLE_MS = 50;
constexpr std::uint64_t WAIT_MS = 500;     // the client acknowledges nothing this long
constexpr std::uint64_t LIMIT_MS = 10000;  // the drain limit: far off
constexpr std::size_t FEW_RUNS = 1;        // the link's own deadlines, none of them a poll

// EchoTellingDrain: the echo service, whose link tells the drain when it has become quiet, as the
// links of t7 serve do.
class EchoTellingDrain final : public ServiceApp {
 public:
  explicit EchoTellingDrain(std::function<void()> quiet) : quiet_(std::move(quiet)) {
    ServiceSpec echo;
    echo.kind = ServiceKind::kEcho;
    inner_ = MakeService(echo);
  }
  void OnBlock(ServiceEngine& engine, std::span<const std::uint8_t> payload) override {
    inner_->OnBlock(engine, payload);
  }
  void OnQuiet(ServiceEngine&) override { quiet_(); }

 private:
  std::unique_ptr<ServiceApp> inner_;
  std::function<void()> quiet_;
};

struct AckCase {
  const char* what;
  Bytes ack;  // what the client sends at last: it acknowledges the echo
};
void PrintTo(const AckCase& c, std::ostream* os) {
  *os << c.what;
}

class ServeDrainTest : public ::testing::TestWithParam<AckCase> {
 protected:
  testing::CountingLoop loop;
  testing::ClientChannel channel{loop, CLIENT_NAME};
  std::unique_ptr<ServiceConnection> connection;
  ServeDrain drain{loop, [this](const std::function<void(ServiceConnection&)>& fn) {
                     if (connection) fn(*connection);
                   }};
};

TEST_P(ServeDrainTest, ALinkThatStillHoldsABlockEndsAtItsAcknowledgementNotAtAPoll) {
  connection = std::make_unique<ServiceConnection>(
      loop, channel, ServiceConfig{}, std::make_unique<EchoTellingDrain>([this] {
        drain.LinkQuiet([this] { return connection.get(); });
      }));
  std::string reason;
  connection->OnDone([&reason](const std::string& why) { reason = why; });
  connection->Start();
  channel.Send(ModuleFrame(FRAME_INIT, SEQ_INITIAL, SEQ_INITIAL, Bytes(64, 0x11)));
  loop.inner.RunFor(SETTLE_MS);
  channel.Send(ModuleFrame(FRAME_DATA, SEQ_FIRST, SEQ_INITIAL,
                           MakeWorkloadPayload(WORKLOAD_TOKEN, 0, WORKLOAD_DATA_BYTES)));
  loop.inner.RunFor(SETTLE_MS);
  ASSERT_EQ(connection->engine().inFlight(), 1u) << "the echo waits for its acknowledgement";

  drain.Start(LIMIT_MS);
  const std::size_t runs = loop.fired;
  loop.inner.RunFor(WAIT_MS);
  EXPECT_TRUE(reason.empty()) << "ended before its echo was acknowledged: " << reason;
  EXPECT_LE(loop.fired - runs, FEW_RUNS) << "timers ran while the link waited for the client";

  channel.Send(GetParam().ack);
  loop.inner.RunFor(0);  // what the loop does now, no time passing
  EXPECT_EQ(reason, DRAINED_TEXT);
  EXPECT_EQ(drain.cut(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Acknowledged, ServeDrainTest,
    ::testing::Values(AckCase{"ByAnAck", ModuleFrame(FRAME_ACK, SEQ_FIRST, SEQ_FIRST)},
                      // Not taken (the service stops), but its ack byte counts.
                      AckCase{"OnABlockNotTaken",
                              ModuleFrame(FRAME_DATA, SEQ_FIRST + 1, SEQ_FIRST,
                                          MakeWorkloadPayload(WORKLOAD_TOKEN, 1,
                                                              WORKLOAD_DATA_BYTES))}),
    [](const ::testing::TestParamInfo<AckCase>& param) { return std::string(param.param.what); });

}  // namespace
}  // namespace t7::service
