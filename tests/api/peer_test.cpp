// The far end through the C API: a t7_peer and a t7_link wired to each other in one process
// through the simulated line: blocks both ways exactly once and in order over a noisy line, the
// link's events as the peer reports them, the named results, the constants a binding reads, and
// every call made from inside every callback.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "peer_fixture.h"
#include "service/workload.h"

namespace t7::api::testing {
namespace {

// Milliseconds of the pair's virtual clock, one Step each, not wall time: at most 2,000 steps. The
// soak limit below is likewise 1,800,000 steps.
constexpr std::uint64_t UP_WITHIN_MS = 2000;
constexpr std::uint64_t SOAK_LIMIT_MS = 30 * 60 * 1000;
constexpr std::uint64_t SOAK_BLOCKS = 10000;
// One bit in 10,000 on average: if errors fall independently, a frame of 125 bytes (1,000 bits) is
// damaged about one time in ten, so the soak depends on retransmission.
constexpr double SOAK_BIT_ERROR_RATE = 1e-4;
constexpr std::size_t MIN_DATA = 8;  // the index digits

// Length of block i: every length from the digits to the longest block.
std::size_t LengthOf(std::uint64_t i) {
  // Block 0 has 8 bytes, block T7_MAX_BLOCK - 8 has T7_MAX_BLOCK, and the next one starts again at
  // 8.
  return MIN_DATA + i % (T7_MAX_BLOCK - MIN_DATA + 1);
}

// A view into text, not a copy: it must be used before the string is changed or destroyed, which
// is why the hooks below check a block before they clear the list.
std::span<const std::uint8_t> AsBytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Sender: numbered blocks to one end as fast as it takes them.
struct Sender {
  std::uint64_t next = 0;
  std::uint64_t total = 0;
  // Offers blocks until one is refused. next moves on only after T7_OK, so a refused block is
  // built again with the same index and offered at the next call. Any other result counts as
  // "later", so a lasting error shows up as a time limit reached, not here.
  template <typename SendFn>
  void TopUp(SendFn send) {
    while (next < total) {
      const Bytes data = service::MakeWorkloadData(next, LengthOf(next));
      if (send(static_cast<std::uint16_t>(next), data) != T7_OK) return;
      ++next;
    }
  }
};

// Both senders are topped up before each simulated millisecond, while the hooks check each block
// as it is delivered. The checkers judge the contents, the token counters the tokens, and the
// statistics show that the line really did damage frames.
TEST(PeerLoopback, TenThousandBlocksEachWayAtBer1e4ArriveOnceAndInOrder) {
  line::LineConfig line = PeerPair::Clean();
  line.bitErrorRate = SOAK_BIT_ERROR_RATE;
  PeerPair pair(line);
  ASSERT_EQ(pair.opened, T7_OK);
  service::BlockChecker toPeer(SOAK_BLOCKS);
  service::BlockChecker toLink(SOAK_BLOCKS);
  std::uint64_t peerTokens = 0;
  std::uint64_t linkTokens = 0;
  // The hook runs after OnBlock has stored the block, so back() is the one just delivered.
  // Clearing keeps the memory small over the long run and must come last, since block refers into
  // the list.
  pair.peerRec.inside = [&](int kind) {
    if (kind != kInBlock) return;
    const Recorder::Block& block = pair.peerRec.blocks.back();
    toPeer.Check(AsBytes(block.data));
    // The count moves only when the expected token comes, so a token missing or overtaken stalls
    // it: if 5 never arrives, it stays at 5 and the final comparison fails. The cast matches the
    // 16 bits of a token.
    if (block.token == static_cast<std::uint16_t>(peerTokens)) ++peerTokens;
    pair.peerRec.blocks.clear();
  };
  pair.linkRec.afterBlock = [&](const Recorder::Block& block) {
    toLink.Check(AsBytes(block.data));
    if (block.token == static_cast<std::uint16_t>(linkTokens)) ++linkTokens;
    pair.linkRec.blocks.clear();
  };
  Sender fromLink{0, SOAK_BLOCKS};
  Sender fromPeer{0, SOAK_BLOCKS};
  // The condition does the sending too: RunUntil asks it before each step, so both queues are
  // refilled outside the callbacks as room appears.
  const bool done = pair.RunUntil(
      [&] {
        fromLink.TopUp([&](std::uint16_t token, const Bytes& data) {
          return t7_link_send(pair.link(), token, data.data(), data.size());
        });
        fromPeer.TopUp([&](std::uint16_t token, const Bytes& data) {
          return t7_peer_send(pair.peer(), token, data.data(), data.size());
        });
        return toPeer.Complete() && toLink.Complete();
      },
      SOAK_LIMIT_MS);
  EXPECT_TRUE(done) << "to the peer: " << toPeer.Describe()
                    << "; to the link: " << toLink.Describe();
  EXPECT_TRUE(toPeer.Faultless()) << toPeer.Describe();
  EXPECT_TRUE(toLink.Faultless()) << toLink.Describe();
  EXPECT_EQ(peerTokens, SOAK_BLOCKS) << "each block under its own token";
  EXPECT_EQ(linkTokens, SOAK_BLOCKS);
  t7_peer_stats stats = T7_PEER_STATS_INIT;
  ASSERT_EQ(t7_peer_get_stats(pair.peer(), &stats), T7_OK);
  EXPECT_EQ(stats.state, T7_PEER_UP);
  EXPECT_EQ(stats.blocks_received, SOAK_BLOCKS);
  // Counts a block once however often its frame was repeated; the repeats are expected in
  // frames_retransmitted.
  EXPECT_EQ(stats.blocks_sent, SOAK_BLOCKS);
  // Without damage and retransmission the test would pass without having tried recovery, so both
  // must have happened.
  EXPECT_GT(stats.crc_failures, 0u) << "the line damaged frames";
  EXPECT_GT(stats.frames_retransmitted, 0u);
  EXPECT_GT(stats.rtt_samples, 0u);
  EXPECT_GT(stats.path_window, 0u) << "the path was measured";
  EXPECT_EQ(t7_peer_state(pair.peer()), T7_PEER_UP);
  // Kept in the test report for comparison between runs; nothing is judged by them. line_ms
  // includes the 1,000 ms at which the pair's clock starts.
  RecordProperty("line_ms", std::to_string(pair.now));
  RecordProperty("crc_failures", std::to_string(stats.crc_failures));
  RecordProperty("frames_retransmitted", std::to_string(stats.frames_retransmitted));
}

TEST(PeerEvents, UpWithTheInitRecordThenAGameLeftAndReturned) {
  PeerPair pair;
  ASSERT_TRUE(pair.RunUntil([&] { return pair.linkRec.Saw(T7_EVENT_UP); }, UP_WITHIN_MS));
  ASSERT_FALSE(pair.peerRec.events.empty());
  EXPECT_EQ(pair.peerRec.events[0].event, T7_PEER_EVENT_UP);
  const Bytes init = InitRecord();
  EXPECT_EQ(pair.peerRec.events[0].data.substr(0, 7), "KELVORA") << "the module's INIT record";
  // The peer may report more bytes than the record given to t7_link_open, but not fewer.
  EXPECT_GE(pair.peerRec.events[0].data.size(), init.size());

  ASSERT_EQ(t7_link_game(pair.link()), T7_OK);
  // The wait is for the link's event, yet the peer's must be there by then: the link learns that
  // the line is released only after the peer has seen the game begin. The return below is checked
  // in the same order.
  ASSERT_TRUE(
      pair.RunUntil([&] { return pair.linkRec.Saw(T7_EVENT_LINE_RELEASED); }, UP_WITHIN_MS));
  EXPECT_TRUE(pair.peerRec.Saw(T7_PEER_EVENT_GAME_LEFT));
  EXPECT_EQ(t7_peer_state(pair.peer()), T7_PEER_IN_GAME);
  ASSERT_EQ(t7_link_return(pair.link()), T7_OK);
  ASSERT_TRUE(pair.RunUntil([&] { return pair.linkRec.Saw(T7_EVENT_RESTORED); }, UP_WITHIN_MS));
  EXPECT_TRUE(pair.peerRec.Saw(T7_PEER_EVENT_RETURNED));
  EXPECT_EQ(t7_peer_state(pair.peer()), T7_PEER_UP);

  // Blocks go both ways after the game, and the module's acknowledgements release the peer's.
  const std::string text = "after the game";
  ASSERT_EQ(t7_peer_send(pair.peer(), 7, AsBytes(text).data(), text.size()), T7_OK);
  ASSERT_EQ(t7_link_send(pair.link(), 9, AsBytes(text).data(), text.size()), T7_OK);
  ASSERT_TRUE(pair.RunUntil(
      [&] { return !pair.linkRec.blocks.empty() && !pair.peerRec.blocks.empty(); }, UP_WITHIN_MS));
  EXPECT_EQ(pair.linkRec.blocks[0].token, 7);
  EXPECT_EQ(pair.linkRec.blocks[0].data, text);
  EXPECT_EQ(pair.peerRec.blocks[0].token, 9);
  EXPECT_EQ(pair.peerRec.blocks[0].data, text);
  // A wait of its own, because the block can reach the link before its acknowledgement reaches the
  // peer. This is the first block the peer sends in this test, so the count goes from 0 to 1.
  EXPECT_TRUE(pair.RunUntil([&] { return pair.peerRec.acked == 1; }, UP_WITHIN_MS));
}

TEST(PeerEvents, EndedOnceWithItsTextAndNothingAfter) {
  struct Case {
    const char* name;
    int (*end)(PeerPair&);
    int result;        // of the call that ends it
    const char* text;  // the start of the event's text
  };
  const Case cases[] = {
      {"ended by the caller", [](PeerPair& p) { return t7_peer_end(p.peer()); }, T7_OK,
       "ended by the service"},
      {"the channel refused bytes",
       [](PeerPair& p) {
         // Set only now that the link is up, so that the opening exchange gets through. The send
         // then tries to write within the call, and its own result carries the refusal.
         p.peerRec.refuseWrites = true;
         const std::uint8_t one = 'x';
         return t7_peer_send(p.peer(), 1, &one, 1);
       },
       T7_ERR_WRITE, "the channel did not take the bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerPair pair;
    ASSERT_TRUE(pair.RunUntil([&] { return pair.linkRec.Saw(T7_EVENT_UP); }, UP_WITHIN_MS));
    EXPECT_EQ(c.end(pair), c.result);
    ASSERT_EQ(pair.peerRec.events.back().event, T7_PEER_EVENT_ENDED);
    // rfind from position 0 can match only at the start, so this is a prefix test: the text may go
    // on with details.
    EXPECT_EQ(pair.peerRec.events.back().data.rfind(c.text, 0), 0u)
        << pair.peerRec.events.back().data;
    EXPECT_EQ(t7_peer_state(pair.peer()), T7_PEER_ENDED);
    // The count is taken after the end event. The refused calls and then 2,000 ms of ticks, with
    // the link still running at the other end, must add nothing to it.
    const std::size_t events = pair.peerRec.events.size();
    const std::uint8_t byte = 'x';
    EXPECT_EQ(t7_peer_feed(pair.peer(), &byte, 1), T7_ERR_STATE);
    EXPECT_EQ(t7_peer_send(pair.peer(), 1, &byte, 1), T7_ERR_STATE);
    EXPECT_EQ(t7_peer_end(pair.peer()), T7_ERR_STATE);
    EXPECT_EQ(t7_peer_next_deadline(pair.peer()), T7_NO_DEADLINE);
    pair.RunUntil([] { return false; }, UP_WITHIN_MS);
    EXPECT_EQ(pair.peerRec.events.size(), events) << "no event after the end";
  }
}

TEST(PeerResults, NamedForEveryCallThatCannotBeMade) {
  EXPECT_EQ(t7_peer_feed(nullptr, nullptr, 0), T7_ERR_INVALID);
  EXPECT_EQ(t7_peer_send(nullptr, 0, nullptr, 0), T7_ERR_INVALID);
  EXPECT_EQ(t7_peer_tick(nullptr, 0), T7_ERR_INVALID);
  EXPECT_EQ(t7_peer_room(nullptr, 0), T7_ERR_INVALID);
  EXPECT_EQ(t7_peer_stop_taking(nullptr), T7_ERR_INVALID);
  EXPECT_EQ(t7_peer_end(nullptr), T7_ERR_INVALID);
  EXPECT_EQ(t7_peer_state(nullptr), T7_ERR_INVALID);
  EXPECT_EQ(t7_peer_get_stats(nullptr, nullptr), T7_ERR_INVALID);
  // These two answer with a deadline or a yes or no, not a result code, so a null peer gets the
  // value that asks nothing of the caller.
  EXPECT_EQ(t7_peer_next_deadline(nullptr), T7_NO_DEADLINE);
  EXPECT_EQ(t7_peer_wants_room(nullptr), 0);
  t7_peer_free(nullptr);
  EXPECT_STREQ(t7_strerror(T7_ERR_STATE), "the call does not fit the state");

  PeerRecorder rec;
  t7_peer_callbacks callbacks = PeerRecorder::Callbacks();
  t7_peer* peer = t7_peer_new(&callbacks, &rec);
  ASSERT_NE(peer, nullptr);
  // One byte longer than the longest block, so the oversized send below still points at memory
  // that is really there.
  const std::uint8_t data[T7_MAX_BLOCK + 1] = {};
  // None of these refused calls may use up a place in the queue: the loop after them still has to
  // fit exactly T7_PEER_QUEUE_LIMIT blocks.
  EXPECT_EQ(t7_peer_send(peer, 1, data, T7_MAX_BLOCK + 1), T7_ERR_TOO_LONG);
  EXPECT_EQ(t7_peer_send(peer, 1, nullptr, 1), T7_ERR_INVALID);
  EXPECT_EQ(t7_peer_feed(peer, nullptr, 1), T7_ERR_INVALID);
  // Blocks wait for the link to come up, as many as the queue holds.
  for (int i = 0; i < T7_PEER_QUEUE_LIMIT; ++i) {
    ASSERT_EQ(t7_peer_send(peer, static_cast<std::uint16_t>(i), data, T7_MAX_BLOCK), T7_OK) << i;
  }
  EXPECT_EQ(t7_peer_send(peer, 0, data, 1), T7_ERR_FULL);
  EXPECT_TRUE(rec.written.empty()) << "nothing goes out before the module's INIT";
  EXPECT_EQ(t7_peer_tick(peer, 5000), T7_OK);
  // The clock may not run backwards: 4999 after 5000 is refused.
  EXPECT_EQ(t7_peer_tick(peer, 4999), T7_ERR_TIME);
  EXPECT_GE(t7_peer_next_deadline(peer), 5000u) << "on the caller's clock";
  EXPECT_EQ(t7_peer_state(peer), T7_PEER_AWAITING_INIT);
  t7_peer_free(peer);

  struct Refused {
    const char* name;
    std::size_t size;
    bool write;
    bool unknown;  // a callback beyond the library's own is set
  };
  const Refused refused[] = {
      {"no write", sizeof(t7_peer_callbacks), false, false},
      {"a size short of write", sizeof(std::size_t), true, false},
      {"an unknown callback", sizeof(t7_peer_callbacks) + sizeof(void*), true, true},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    // Imitates a caller whose callbacks structure has one more pointer than the library knows.
    // When size covers that pointer and it is set, t7_peer_new must refuse rather than ignore it;
    // &rec serves merely as a non-null value.
    struct {
      t7_peer_callbacks known;
      void* more;
    } grown{PeerRecorder::Callbacks(), r.unknown ? &rec : nullptr};
    // Overrides the size from Callbacks(). A size of sizeof(std::size_t) is too small to cover
    // write, so write counts as absent although it is set.
    grown.known.size = r.size;
    if (!r.write) grown.known.write = nullptr;
    EXPECT_EQ(t7_peer_new(&grown.known, nullptr), nullptr);
  }
  EXPECT_EQ(t7_peer_new(nullptr, nullptr), nullptr);
}

TEST(PeerResults, StatsFilledAsFarAsTheCallersSizeCovers) {
  PeerPair pair;
  ASSERT_TRUE(pair.RunUntil([&] { return pair.linkRec.Saw(T7_EVENT_UP); }, UP_WITHIN_MS));
  // A program built when the counters ended at blocks_sent: the bytes beyond stay its own.
  struct {
    t7_peer_stats stats;
    unsigned char guard;
  } older{};
  // The pattern must be laid before size is set. Afterwards a field that was filled no longer
  // reads 0xAB, and a byte that was left alone still does.
  std::memset(&older, 0xAB, sizeof older);
  // The size ends just before blocks_acked, so blocks_sent is the last field to be filled and the
  // first byte of blocks_acked must keep its 0xAB.
  older.stats.size = offsetof(t7_peer_stats, blocks_acked);
  ASSERT_EQ(t7_peer_get_stats(pair.peer(), &older.stats), T7_OK);
  EXPECT_EQ(older.stats.state, T7_PEER_UP);
  EXPECT_EQ(older.stats.blocks_sent, 0u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&older.stats);
  EXPECT_EQ(bytes[offsetof(t7_peer_stats, blocks_acked)], 0xAB);
  t7_peer_stats none = T7_PEER_STATS_INIT;
  none.size = 0;
  EXPECT_EQ(t7_peer_get_stats(pair.peer(), &none), T7_ERR_INVALID);
}

TEST(PeerConstants, ReadByNameAsTheHeadersHaveThem) {
  struct Named {
    const char* name;
    std::int64_t value;
  };
  // Most values are compared with the headers this test is built with; T7_ERR_STATE is given as
  // the number itself, so renumbering it fails here.
  const Named named[] = {
      {"T7_OK", T7_OK},
      {"T7_ERR_FULL", T7_ERR_FULL},
      {"T7_ERR_STATE", -10},
      {"T7_MAX_BLOCK", T7_MAX_BLOCK},
      {"T7_EVENT_STOPPED", T7_EVENT_STOPPED},
      {"T7_PEER_EVENT_ENDED", T7_PEER_EVENT_ENDED},
      {"T7_PEER_QUEUE_LIMIT", T7_PEER_QUEUE_LIMIT},
      {"sizeof(t7_stats)", sizeof(t7_stats)},
      {"sizeof(t7_peer_stats)", sizeof(t7_peer_stats)},
      {"sizeof(t7_peer_callbacks)", sizeof(t7_peer_callbacks)},
  };
  for (const Named& n : named) {
    std::int64_t value = 0;
    EXPECT_EQ(t7_peer_constant(n.name, &value), T7_OK) << n.name;
    EXPECT_EQ(value, n.value) << n.name;
  }
  std::int64_t value = 0;
  EXPECT_EQ(t7_peer_constant("T7_NO_SUCH", &value), T7_ERR_INVALID);
  EXPECT_EQ(t7_peer_constant(nullptr, &value), T7_ERR_INVALID);
  EXPECT_EQ(t7_peer_constant("T7_OK", nullptr), T7_ERR_INVALID);
}

// Every call made once from inside every callback: the peer goes on (or ends, or goes, when the
// call says so), and the blocks sent after it still arrive once and in order.
TEST(PeerReentry, EveryCallFromInsideEveryCallback) {
  struct Call {
    const char* name;
    void (*make)(PeerPair&);
    bool ends;  // the peer ends or goes
  };
  const Call calls[] = {
      {"feed",
       [](PeerPair& p) { t7_peer_feed(p.peer(), reinterpret_cast<const std::uint8_t*>("zz"), 2); },
       false},
      {"send",
       [](PeerPair& p) {
         // This block travels from the peer to the link, so it does not disturb the blocks from
         // the link that are checked at the end.
         t7_peer_send(p.peer(), 0xBEEF, reinterpret_cast<const std::uint8_t*>("re"), 2);
       },
       false},
      {"tick", [](PeerPair& p) { t7_peer_tick(p.peer(), p.now); }, false},
      {"room", [](PeerPair& p) { t7_peer_room(p.peer(), T7_PEER_ROOM_UNLIMITED); }, false},
      {"stop_taking", [](PeerPair& p) { t7_peer_stop_taking(p.peer()); }, false},
      {"stats",
       [](PeerPair& p) {
         t7_peer_stats s = T7_PEER_STATS_INIT;
         t7_peer_get_stats(p.peer(), &s);
         t7_peer_state(p.peer());
         t7_peer_next_deadline(p.peer());
         t7_peer_wants_room(p.peer());
       },
       false},
      {"end", [](PeerPair& p) { t7_peer_end(p.peer()); }, true},
      {"free",
       [](PeerPair& p) {
         t7_peer_free(p.peer());
         // Must follow the free at once: Step and the pair's destructor would otherwise use the
         // freed peer.
         p.Disown();
       },
       true},
  };
  const int kinds[] = {kInWrite, kInBlock, kInEvent, kInAcked};
  constexpr std::uint64_t BLOCKS = 40;
  for (const int kind : kinds) {
    for (const Call& call : calls) {
      SCOPED_TRACE(std::string(call.name) + " inside callback " + std::to_string(kind));
      PeerPair pair;
      bool made = false;
      pair.peerRec.inside = [&](int in) {
        if (in != kind || made) return;
        // Set before the call, because the call may itself cause a callback of the same kind, such
        // as a write from inside a write, and would then repeat without end.
        made = true;
        call.make(pair);
      };
      // The peer sends one block first, so that an acknowledgement comes back.
      const std::uint8_t first = '1';
      // Queued before the link is up, and needed for the acked callback, which would otherwise
      // have nothing of the peer's to report.
      ASSERT_EQ(t7_peer_send(pair.peer(), 1, &first, 1), T7_OK);
      EXPECT_TRUE(pair.RunUntil([&] { return pair.linkRec.Saw(T7_EVENT_UP); }, UP_WITHIN_MS));
      Sender fromLink{0, BLOCKS};
      // After stop_taking the peer lives on but cannot be expected to take all 40 blocks, so it is
      // treated like the calls that end it.
      const bool stop = call.ends || std::string(call.name) == "stop_taking";
      // The result is left unchecked, since a peer that has ended or stopped taking may never meet
      // the condition; such a run lasts the full 10,000 ms. The checks after it decide.
      pair.RunUntil(
          [&] {
            fromLink.TopUp([&](std::uint16_t token, const Bytes& data) {
              return t7_link_send(pair.link(), token, data.data(), data.size());
            });
            return made && fromLink.next == BLOCKS && pair.linkRec.acks.size() == BLOCKS;
          },
          UP_WITHIN_MS * 5);
      // Shows that the callback in question really came, without which the combination would have
      // tested nothing.
      EXPECT_TRUE(made);
      if (stop) continue;  // enough that nothing broke (the sanitizers watch)
      service::BlockChecker checker(BLOCKS);
      for (const Recorder::Block& block : pair.peerRec.blocks) checker.Check(AsBytes(block.data));
      EXPECT_TRUE(checker.Complete()) << checker.Describe();
    }
  }
}

}  // namespace
}  // namespace t7::api::testing
