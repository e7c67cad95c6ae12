// The library when memory runs out: every allocation it makes fails in turn, the n-th of a whole
// exchange (made, opened, blocks both ways, freed) for each n, and every time the calls return
// a named result, nothing crashes and nothing stays allocated (the sanitizers' leak check sees
// the rest). Built into a binary of its own, linked with --wrap=malloc: the library's calls of
// malloc come here, the C++ runtime's do not.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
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

// The far end short of memory. The peer's own memory (the peer, each report it queues) is
// checked; its engine keeps its queues in the standard containers, built without exceptions, and
// an allocation of theirs that fails stops the program with a trap. So each n runs in a child of
// its own, which either ends in named results (exit 0; 3 when the peer itself answered
// T7_ERR_NO_MEMORY) or traps; nothing else, and never a block repeated or out of order.
constexpr int PEER_BLOCKS = 20;
constexpr std::uint64_t PEER_RUN_MS = 3000;
constexpr int EXIT_NAMED = 0;
constexpr int EXIT_PEER_NO_MEMORY = 3;
constexpr int EXIT_WRONG = 1;

int g_peerNoMemory = 0;  // children that saw the peer answer T7_ERR_NO_MEMORY

bool NamedOrTrapped(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == EXIT_PEER_NO_MEMORY) ++g_peerNoMemory;
  if (WIFEXITED(status)) return WEXITSTATUS(status) != EXIT_WRONG;
  return WIFSIGNALED(status) && (WTERMSIG(status) == SIGILL || WTERMSIG(status) == SIGTRAP);
}

// PeerExchange: a peer's whole life beside a link, allocation n failing; the exit code.
int PeerExchange(std::size_t failAt) {
  g_calls = 0;
  g_failAt = failAt;
  g_counting = true;
  int code = EXIT_NAMED;
  {
    PeerPair pair;
    auto note = [&code](int result) {
      if (result == T7_ERR_NO_MEMORY) code = EXIT_PEER_NO_MEMORY;
      if (!IsResult(result)) code = EXIT_WRONG;
    };
    if (pair.peer() != nullptr) {
      pair.RunUntil([] { return false; }, PEER_RUN_MS / 3);
      for (int i = 0; i < PEER_BLOCKS; ++i) {
        const std::uint8_t data[] = {static_cast<std::uint8_t>(i)};
        note(t7_peer_send(pair.peer(), static_cast<std::uint16_t>(i), data, sizeof data));
      }
      pair.RunUntil([] { return false; }, PEER_RUN_MS);
      // What arrived came in order and once (a link short of memory may lose a block itself).
      for (std::size_t i = 1; i < pair.linkRec.blocks.size(); ++i) {
        if (pair.linkRec.blocks[i].token <= pair.linkRec.blocks[i - 1].token) code = EXIT_WRONG;
      }
      for (const PeerRecorder::Event& event : pair.peerRec.events) {
        if (event.data.rfind("out of memory", 0) == 0) code = EXIT_PEER_NO_MEMORY;
      }
      note(t7_peer_end(pair.peer()));
    }
  }
  g_counting = false;
  return failAt == 0 ? static_cast<int>(g_calls) : code;
}

TEST(ApiAllocFailure, APeerShortOfMemoryEndsInNamedResultsOrTheContainersTrap) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto total = static_cast<std::size_t>(PeerExchange(0));
  ASSERT_GT(total, static_cast<std::size_t>(PEER_BLOCKS));
  for (std::size_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
    EXPECT_EXIT(std::exit(PeerExchange(n)), NamedOrTrapped, "");
  }
  EXPECT_GT(g_peerNoMemory, 0) << "some failures fell on the peer's own memory";
}

}  // namespace
}  // namespace t7::api::testing
