// libt7 against the real `t7 serve --service echo` (and through `t7 line`) on 127.0.0.1, as an
// embedder runs it: the caller that sends until the queue is full, and a game's leave and
// return with blocks just delivered.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_fixture.h"
#include "echo_client.h"

namespace t7::api::testing {
namespace {

using bench::CallerKind;
using bench::CallerOptions;
using bench::EchoClient;

int PortOf(test::Server& server) {
  const std::string address = server.Address();
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// 10,000 blocks through the echo within a bound that only a paced link meets: a caller whose
// frames carry stale acknowledgements waits for the far end's one-second probe again and again
// (some 1,500 blocks/s, 7 s and more; paced, about 1 s, 3 s in the sanitize build).
TEST(ApiServe, ASendUntilFullCallerMovesTenThousandBlocksInOrder) {
  constexpr int START_MS = 30000;
  constexpr int BOUND_MS = 6000;
  test::Server server({"serve", "--service", "echo"});
  CallerOptions options;
  options.kind = CallerKind::kUntilFull;
  options.blocks = 10000;
  EchoClient client(PortOf(server), options);
  // One block there and back first: the far end starts slowly until it has measured the round
  // trip, whoever the caller is.
  client.SetLimit(1);
  ASSERT_TRUE(client.Open());
  ASSERT_TRUE(client.RunUntil([&] { return client.echoed() == 1; }, START_MS));
  client.SetLimit(options.blocks);
  client.Resume();
  EXPECT_TRUE(client.RunUntil([&] { return client.AllEchoed(); }, BOUND_MS))
      << client.echoed() << " echoed; " << client.stopText();
  EXPECT_EQ(client.duplicates(), 0u);
  EXPECT_EQ(client.outOfOrder(), 0u);
}

// The game case: blocks delivered and not yet acknowledged on the wire when the caller leaves.
// The far end restarts its numbering with the game; without the acknowledgement first it sends
// them again after the return.
TEST(ApiServe, NothingComesTwiceAcrossAGame) {
  struct Path {
    const char* name;
    std::vector<std::string> line;  // a `t7 line` in front of the service, or none
  };
  const Path paths[] = {
      {"t7 serve", {}},
      {"t7 serve behind t7 line --ber 1e-4",
       {"line", "--ber", "1e-4", "--bps", "0", "--latency", "5"}},
  };
  constexpr int STEP_MS = 30000;
  constexpr int RELEASE_WAIT_MS = 3000;
  constexpr int LEAVES_MAX = 5;
  constexpr int GAMES = 5;
  constexpr std::uint64_t BLOCKS_EACH = 3;  // fewer than the far end's acknowledgement interval
  for (const Path& path : paths) {
    SCOPED_TRACE(path.name);
    test::Server server({"serve", "--service", "echo"});
    std::unique_ptr<test::Server> line;
    int port = PortOf(server);
    if (!path.line.empty()) {
      std::vector<std::string> args = path.line;
      args.insert(args.end(), {"--connect", server.Address()});
      line = std::make_unique<test::Server>(args);
      port = PortOf(*line);
    }
    CallerOptions options;
    options.kind = CallerKind::kUntilFull;
    options.blocks = BLOCKS_EACH * GAMES;
    EchoClient client(port, options);
    ASSERT_TRUE(client.Open());
    client.SetLimit(0);
    ASSERT_TRUE(client.RunUntil([&] { return client.Saw(T7_EVENT_UP); }, STEP_MS));
    for (int game = 0; game < GAMES; ++game) {
      SCOPED_TRACE(game);
      const std::uint64_t until = BLOCKS_EACH * static_cast<std::uint64_t>(game + 1);
      // The game's share of blocks; the caller's are acknowledged with their echoes.
      client.SetLimit(until);
      ASSERT_TRUE(client.RunUntil(
          [&] { return client.echoed() >= until && client.acked() >= until; }, STEP_MS));
      int left = T7_ERR_UNSETTLED;
      ASSERT_TRUE(client.RunUntil(
          [&] {
            left = client.link().Game();
            return left != T7_ERR_UNSETTLED;
          },
          STEP_MS));
      ASSERT_EQ(left, T7_OK);
      // A GAME frame or its answer lost on the noisy line: back, and leave again.
      for (int attempt = 0; attempt < LEAVES_MAX; ++attempt) {
        if (client.RunUntil([&] { return client.link().State() == T7_STATE_LINE_RELEASED; },
                            RELEASE_WAIT_MS)) {
          break;
        }
        ASSERT_EQ(client.link().Return(), T7_OK);
        ASSERT_TRUE(client.RunUntil([&] { return client.link().State() == T7_STATE_UP; }, STEP_MS));
        ASSERT_EQ(client.link().Game(), T7_OK);
      }
      ASSERT_EQ(client.link().State(), T7_STATE_LINE_RELEASED);
      ASSERT_EQ(client.link().Return(), T7_OK);
      ASSERT_TRUE(client.RunUntil([&] { return client.link().State() == T7_STATE_UP; }, STEP_MS));
    }
    // Time for the far end to send again whatever it still held.
    client.RunUntil([] { return false; }, 1500);
    EXPECT_EQ(client.echoed(), BLOCKS_EACH * GAMES);
    EXPECT_EQ(client.duplicates(), 0u);
    EXPECT_EQ(client.outOfOrder(), 0u);
  }
}

}  // namespace
}  // namespace t7::api::testing
