// The library when memory runs out: every allocation it makes fails in turn, the n-th of a whole
// exchange (made, opened, blocks both ways, freed) for each n, and every time the calls return
// a named result, nothing crashes and nothing stays allocated (the sanitizers' leak check sees
// the rest). Built into a binary of its own, linked with --wrap=malloc and --wrap=realloc: the
// library's calls of them come here, the C++ runtime's do not.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "api_fixture.h"
#include "peer_fixture.h"

namespace {

std::size_t g_calls = 0;
std::size_t g_failAt = 0;  // 0: none fails
bool g_counting = false;

}  // namespace

extern "C" void* __real_malloc(std::size_t size);
extern "C" void* __wrap_malloc(std::size_t size) {
  if (g_counting && ++g_calls == g_failAt) return nullptr;
  return __real_malloc(size);
}
// The far end's buffers grow by realloc: a failed growth leaves the old block to its owner.
extern "C" void* __real_realloc(void* memory, std::size_t size);
extern "C" void* __wrap_realloc(void* memory, std::size_t size) {
  if (g_counting && ++g_calls == g_failAt) return nullptr;
  return __real_realloc(memory, size);
}

namespace t7::api::testing {
namespace {

constexpr int BLOCKS = 20;  // beyond the window, so that some wait behind it
constexpr std::uint64_t SETTLE_MS = 1000;
constexpr std::uint64_t STEP_MS = 10;
// A link short of memory may keep its far end talking without end (a frame it could not take
// is asked for again): each moment gets this many rounds, settled or not.
constexpr int ROUNDS_PER_STEP = 20;

// Run: the time passes in steps, each with a bounded exchange.
void Run(MemoryPair& pair, std::uint64_t ms) {
  for (const std::uint64_t end = pair.now + ms; pair.now < end;) {
    pair.now += STEP_MS;
    t7_link_tick(pair.link(), pair.now);
    pair.service.OnTime(static_cast<service::Millis>(pair.now));
    for (int round = 0; round < ROUNDS_PER_STEP && pair.Step(SIZE_MAX); ++round) {
    }
  }
}

bool IsResult(int result) {
  return result == T7_OK || std::string(t7_strerror(result)) != "unknown result";
}

// Exchange: the whole life of one link, with allocation n failing; the number of allocations.
std::size_t Exchange(std::size_t failAt) {
  g_calls = 0;
  g_failAt = failAt;
  g_counting = true;
  {
    MemoryPair pair(nullptr, true);
    if (pair.link() != nullptr) {
      EXPECT_TRUE(IsResult(pair.Open()));
      Run(pair, STEP_MS);
      const std::string text = "short of memory";
      for (int i = 0; i < BLOCKS; ++i) {
        const int result =
            t7_link_send(pair.link(), static_cast<std::uint16_t>(i),
                         reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        EXPECT_TRUE(IsResult(result)) << result;
      }
      Run(pair, SETTLE_MS);
      EXPECT_TRUE(IsResult(t7_link_stop(pair.link())));
      t7_stats stats = T7_STATS_INIT;
      EXPECT_EQ(t7_link_stats(pair.link(), &stats), T7_OK);
      EXPECT_EQ(stats.live_blocks, 0u) << "a stopped link holds no frames";
    }
  }
  g_counting = false;
  return g_calls;
}

TEST(ApiAllocFailure, EveryAllocationFailingInTurnLeavesNothingBehind) {
  const std::size_t total = Exchange(0);
  ASSERT_GT(total, static_cast<std::size_t>(BLOCKS)) << "each block's copy is allocated";
  for (std::size_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
    Exchange(n);
    if (HasFatalFailure()) return;
  }
}

// The far end short of memory: every allocation of a peer's life beside a link fails in turn.
// The peer's own memory (the peer, each report it queues) and its engine's storage are checked:
// each failure ends the peer with a named result (or the link with its own), nothing is left
// allocated, and what arrived came once and in order.
constexpr int PEER_BLOCKS = 20;
constexpr std::uint64_t PEER_RUN_MS = 3000;

struct PeerOutcome {
  std::size_t allocations = 0;
  bool peerNoMemory = false;    // a call of the peer's answered T7_ERR_NO_MEMORY
  bool engineNoMemory = false;  // the peer ended because its engine's storage could not grow
};

PeerOutcome PeerExchange(std::size_t failAt) {
  g_calls = 0;
  g_failAt = failAt;
  g_counting = true;
  PeerOutcome outcome;
  {
    PeerPair pair;
    auto note = [&outcome](int result) {
      EXPECT_TRUE(IsResult(result)) << result;
      if (result == T7_ERR_NO_MEMORY) outcome.peerNoMemory = true;
    };
    if (pair.peer() != nullptr) {
      pair.RunUntil([] { return false; }, PEER_RUN_MS / 3);
      for (int i = 0; i < PEER_BLOCKS; ++i) {
        const std::uint8_t data[] = {static_cast<std::uint8_t>(i)};
        note(t7_peer_send(pair.peer(), static_cast<std::uint16_t>(i), data, sizeof data));
      }
      pair.RunUntil([] { return false; }, PEER_RUN_MS);
      // In order and once (a link short of memory may lose a block itself).
      for (std::size_t i = 1; i < pair.linkRec.blocks.size(); ++i) {
        EXPECT_GT(pair.linkRec.blocks[i].token, pair.linkRec.blocks[i - 1].token);
      }
      for (const PeerRecorder::Event& event : pair.peerRec.events) {
        if (event.data.rfind("out of memory: the service", 0) == 0) outcome.engineNoMemory = true;
      }
      note(t7_peer_end(pair.peer()));
    }
  }
  g_counting = false;
  outcome.allocations = g_calls;
  return outcome;
}

TEST(ApiAllocFailure, APeerShortOfMemoryEndsWithANamedResultAndLeavesNothingBehind) {
  const std::size_t total = PeerExchange(0).allocations;
  ASSERT_GT(total, static_cast<std::size_t>(PEER_BLOCKS)) << "each block's copy is allocated";
  bool peerNoMemory = false;
  bool engineNoMemory = false;
  for (std::size_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
    const PeerOutcome outcome = PeerExchange(n);
    peerNoMemory = peerNoMemory || outcome.peerNoMemory;
    engineNoMemory = engineNoMemory || outcome.engineNoMemory;
    if (HasFailure()) return;
  }
  EXPECT_TRUE(peerNoMemory) << "some failures came back as T7_ERR_NO_MEMORY";
  EXPECT_TRUE(engineNoMemory) << "some failures fell on the engine's storage";
}

}  // namespace
}  // namespace t7::api::testing
