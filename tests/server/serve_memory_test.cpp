// The server's memory rule: which links are held, and the account that threads share.
#include "server/serve_memory.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "event_doubles.h"
#include "service/services.h"
#include "service/workload.h"
#include "service_wire.h"

namespace t7::service {
namespace {

constexpr std::uint64_t LIMIT = 1000;

struct HoldCase {
  const char* what;
  std::uint64_t total;
  std::size_t linksOpen;  // of every thread: the share is LIMIT over these
  std::vector<LinkLoad> links;
  std::vector<bool> held;  // afterwards
};

TEST(DecideHolds, HoldsTheLinksThatHoldTheMostAboveTheLimitAndReleasesThemBelowTheMark) {
  const std::vector<HoldCase> cases = {
      {"over: at or above the share of 250",
       1200,
       4,
       {{600, false}, {250, false}, {100, false}},
       {true, true, false}},
      {"over: a link held stays held", 1001, 4, {{10, true}, {400, false}}, {true, true}},
      {"over, the share counted over every thread's links",
       1200,
       10,
       {{100, false}, {99, false}},
       {true, false}},
      {"between the marks: nothing moves", 800, 4, {{600, true}, {300, false}}, {true, false}},
      {"at the resume mark: all released", 750, 4, {{600, true}, {100, true}}, {false, false}},
      {"at the limit, none held yet: none held", 1000, 1, {{1000, false}}, {false}},
  };
  for (const HoldCase& c : cases) {
    std::vector<LinkLoad> links = c.links;
    DecideHolds(links, c.total, LIMIT, c.linksOpen);
    for (std::size_t i = 0; i < links.size(); ++i) {
      EXPECT_EQ(links[i].held, c.held[i]) << c.what << ", link " << i;
    }
  }
  std::vector<LinkLoad> unlimited = {{1u << 30, false}};
  DecideHolds(unlimited, 1u << 30, 0, 1);
  EXPECT_FALSE(unlimited[0].held) << "no limit holds nothing";
}

TEST(MemoryAccount, ThreadsMoveTheirSharesUpAndDownAndTheSumIsExact) {
  MemoryAccount account;
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&account] {
      std::uint64_t bytes = 0;
      for (int i = 0; i < ROUNDS; ++i) {
        const std::uint64_t next = (i % 2 == 0) ? bytes + 100 : bytes - 30;  // down as well
        account.Move(bytes, next, 0, static_cast<std::uint64_t>(i % 2));
        account.Move(bytes, bytes, static_cast<std::uint64_t>(i % 2), 0);
        bytes = next;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(account.held(), THREADS * (ROUNDS / 2) * 70u);
  EXPECT_EQ(account.linksHeld(), 0u);
}

// A thread without links holds nothing and has nothing to hold: its guard stops looking once a
// sweep has found none (an idle server wakes nothing), and its next link starts the sweep again,
// so what that link holds is counted.
TEST(MemoryGuard, AThreadWithoutLinksIsNotSweptUntilItsNextLinkOpens) {
  constexpr std::uint64_t CALM_PERIOD_MS = MEMORY_SWEEP_MS * CALM_SWEEP_TICKS;
  constexpr std::uint64_t IDLE_MS = 10000;
  testing::CountingLoop loop;
  MemoryAccount account;
  account.SetLimit(LIMIT * LIMIT);
  std::vector<std::pair<ServiceConnection*, testing::ClientChannel*>> links;
  MemoryGuard guard(
      loop, account,
      [&links](const MemoryGuard::Visit& visit) {
        for (auto& [connection, channel] : links) visit(*connection, channel->BytesWaiting());
      },
      [&links] { return links.size(); });
  loop.inner.RunFor(CALM_PERIOD_MS);
  EXPECT_FALSE(guard.sweeping());
  const std::size_t runs = loop.fired;
  loop.inner.RunFor(IDLE_MS);
  EXPECT_EQ(loop.fired, runs) << "a thread without links was swept";

  // A link whose echo waits unread: the sweep is back, and counts it.
  testing::ClientChannel channel(loop, testing::CLIENT_NAME);
  ServiceSpec echo;
  echo.kind = ServiceKind::kEcho;
  auto connection =
      std::make_unique<ServiceConnection>(loop, channel, ServiceConfig{}, MakeService(echo));
  connection->Start();
  channel.Send(testing::ModuleFrame(FRAME_INIT, SEQ_INITIAL, SEQ_INITIAL, testing::Bytes(64, 0)));
  channel.Send(testing::ModuleFrame(FRAME_DATA, SEQ_FIRST, SEQ_INITIAL,
                                    MakeWorkloadPayload(WORKLOAD_TOKEN, 0, WORKLOAD_DATA_BYTES)));
  links.emplace_back(connection.get(), &channel);
  guard.LinkOpened();
  loop.inner.RunFor(CALM_PERIOD_MS);
  EXPECT_TRUE(guard.sweeping());
  EXPECT_EQ(account.held(), HeldBytes(connection->engine(), channel.BytesWaiting()));
  EXPECT_GT(account.held(), 0u);

  // It goes: the next sweep counts the thread's share down to nothing, and the sweep stops.
  links.clear();
  connection.reset();
  loop.inner.RunFor(CALM_PERIOD_MS);
  EXPECT_EQ(account.held(), 0u);
  EXPECT_FALSE(guard.sweeping());
}

}  // namespace
}  // namespace t7::service
