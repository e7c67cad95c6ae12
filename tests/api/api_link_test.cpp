// Links of the C API at work with the far end in memory: blocks and their acknowledgements,
// events and their texts, time, links side by side, and callbacks that re-enter their link.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.h"
#include "link/constants.h"
#include "link/frame.h"

namespace t7::api::testing {
namespace {

constexpr std::uint64_t SETTLE_MS = 2000;

int SendText(t7_link* link, std::uint16_t token, const std::string& text) {
  return t7_link_send(link, token, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

t7_stats Stats(t7_link* link) {
  t7_stats stats = T7_STATS_INIT;
  t7_link_stats(link, &stats);
  return stats;
}

std::vector<std::uint16_t> Tokens(std::uint16_t first, std::uint16_t count) {
  std::vector<std::uint16_t> tokens;
  for (std::uint16_t i = 0; i < count; ++i) tokens.push_back(static_cast<std::uint16_t>(first + i));
  return tokens;
}

// More blocks than the window holds: every one comes back once and in order, and every one is
// acknowledged, oldest first, with nothing left allocated.
TEST(ApiLink, BlocksComeBackInOrderAndAreAcknowledgedOldestFirst) {
  constexpr std::uint16_t BLOCKS = 3 * WINDOW_SIZE;
  MemoryPair pair;
  ASSERT_TRUE(pair.OpenUp());
  for (const std::uint16_t token : Tokens(1, BLOCKS)) {
    ASSERT_EQ(SendText(pair.link(), token, "block " + std::to_string(token)), T7_OK);
  }
  pair.Advance(SETTLE_MS);
  ASSERT_EQ(pair.rec.blocks.size(), BLOCKS);
  for (std::uint16_t i = 0; i < BLOCKS; ++i) {
    EXPECT_EQ(pair.rec.blocks[i].token, i + 1);
    EXPECT_EQ(pair.rec.blocks[i].data, "block " + std::to_string(i + 1));
  }
  EXPECT_EQ(pair.rec.acks, Tokens(1, BLOCKS));
  const t7_stats stats = Stats(pair.link());
  EXPECT_EQ(stats.blocks_sent, BLOCKS);
  EXPECT_EQ(stats.blocks_acked, BLOCKS);
  EXPECT_EQ(stats.blocks_received, BLOCKS);
  EXPECT_EQ(stats.frames_in_flight, 0u);
  EXPECT_EQ(stats.live_blocks, 0u);
  EXPECT_EQ(stats.bytes_written, pair.written.size());
}

TEST(ApiLink, EventsOfAnOpeningAGameAndAStop) {
  MemoryPair pair;
  ASSERT_TRUE(pair.OpenUp());
  ASSERT_EQ(t7_link_game(pair.link()), T7_OK);
  pair.Pump();
  ASSERT_EQ(t7_link_return(pair.link()), T7_OK);
  pair.Pump();
  EXPECT_EQ(t7_link_state(pair.link()), T7_STATE_UP);
  ASSERT_EQ(t7_link_stop(pair.link()), T7_OK);
  std::vector<int> events;
  for (const auto& e : pair.rec.events) {
    events.push_back(e.event);
    EXPECT_EQ(e.text, "") << "nothing failed";
  }
  EXPECT_EQ(events, (std::vector<int>{T7_EVENT_UP, T7_EVENT_LINE_RELEASED, T7_EVENT_RESTORED,
                                      T7_EVENT_STOPPED}));
}

// A leave that the service never heard: a second game is refused, the return brings the link
// back up, and the next game is answered.
TEST(ApiLink, ALostLeaveIsTakenBackByAReturn) {
  MemoryPair pair;
  ASSERT_TRUE(pair.OpenUp());
  pair.connected = false;
  ASSERT_EQ(t7_link_game(pair.link()), T7_OK);
  pair.Advance(SETTLE_MS);
  EXPECT_EQ(t7_link_state(pair.link()), T7_STATE_IN_GAME);
  EXPECT_EQ(t7_link_game(pair.link()), T7_ERR_STATE);
  pair.connected = true;
  ASSERT_EQ(t7_link_return(pair.link()), T7_OK);
  pair.Pump();
  EXPECT_EQ(t7_link_state(pair.link()), T7_STATE_UP);
  ASSERT_EQ(t7_link_game(pair.link()), T7_OK);
  pair.Pump();
  EXPECT_EQ(t7_link_state(pair.link()), T7_STATE_LINE_RELEASED);
}

// A link that ends says why with its stop; a stop asked for says nothing.
TEST(ApiLink, AStopThatEndsTheLinkCarriesItsText) {
  struct Ending {
    const char* name;
    void (*end)(MemoryPair&);
    const char* text;
  };
  const Ending endings[] = {
      {"hang-up",
       [](MemoryPair& p) {
         const std::string text = "NO CARRIER\r";
         t7_link_feed(p.link(), reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
       },
       TEXT_NO_CARRIER},
      {"driver failure", [](MemoryPair& p) { t7_link_fail(p.link(), "cable pulled"); },
       "cable pulled"},
      {"silent service",
       [](MemoryPair& p) {
         p.connected = false;
         SendText(p.link(), 1, "unanswered");
         p.Advance((RESPONSE_TICKS + 1) * TICK_PERIOD_MS, TICK_PERIOD_MS);
       },
       TEXT_SERVICE_SILENT},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    MemoryPair pair;
    ASSERT_TRUE(pair.OpenUp());
    ending.end(pair);
    ASSERT_FALSE(pair.rec.events.empty());
    EXPECT_EQ(pair.rec.events.back().event, T7_EVENT_STOPPED);
    EXPECT_EQ(pair.rec.events.back().text, ending.text);
    EXPECT_EQ(Stats(pair.link()).live_blocks, 0u);
  }
}

// Timers are deadlines on the caller's clock: the tick fires every period, a tick that comes
// late fires each period it missed, and the first tick sets the clock.
TEST(ApiLink, TicksFireOnTheCallersClock) {
  MemoryPair pair;
  pair.connected = false;
  t7_link_tick(pair.link(), 1000000);  // the clock's first reading came at 0 here
  ASSERT_EQ(pair.Open(), T7_OK);
  EXPECT_EQ(t7_link_next_deadline(pair.link()), 1000000 + TICK_PERIOD_MS);
  const std::size_t oneInit = pair.written.size();
  // The INIT goes again on every fourth tick.
  t7_link_tick(pair.link(), 1000000 + PROBE_EVERY_TICKS * TICK_PERIOD_MS - 1);
  EXPECT_EQ(pair.written.size(), oneInit);
  t7_link_tick(pair.link(), 1000000 + PROBE_EVERY_TICKS * TICK_PERIOD_MS);
  EXPECT_EQ(pair.written.size(), 2 * oneInit);
  // One late tick: the countdown runs out as it would have, and the link ends.
  t7_link_tick(pair.link(), 1000000 + RESPONSE_TICKS * TICK_PERIOD_MS);
  ASSERT_FALSE(pair.rec.events.empty());
  EXPECT_EQ(pair.rec.events.back().text, TEXT_INIT_UNACKED);
  EXPECT_EQ(pair.written.size(), (RESPONSE_TICKS / PROBE_EVERY_TICKS + 1) * oneInit)
      << "the first INIT and one on every fourth tick, the last one included";
  EXPECT_EQ(t7_link_next_deadline(pair.link()), T7_NO_DEADLINE);
}

TEST(ApiLink, ALinkOpenedBeforeItsClockCountsFromTheFirstTick) {
  Recorder rec;
  const t7_callbacks callbacks = Recorder::Callbacks();
  t7_link* link = t7_link_new(&callbacks, &rec);
  const Bytes record = InitRecord();
  ASSERT_EQ(t7_link_open(link, record.data(), record.size(), 0, T7_CONNECTION_NETWORK, 0), T7_OK);
  ASSERT_EQ(t7_link_tick(link, 5000000), T7_OK);
  EXPECT_TRUE(rec.events.empty()) << "no flood of ticks from time 0";
  EXPECT_EQ(t7_link_next_deadline(link), 5000000 + TICK_PERIOD_MS);
  t7_link_free(link);
}

// Two links in one process, their bytes fed a byte at a time in turn: each hears only its own
// service and reports to its own user pointer.
TEST(ApiLink, TwoLinksInOneProcessWithInterleavedInput) {
  MemoryPair a;
  MemoryPair b;
  ASSERT_EQ(a.Open(), T7_OK);
  ASSERT_EQ(b.Open(), T7_OK);
  const auto interleave = [&] {
    while (a.Step(1) | b.Step(1)) {
    }
  };
  interleave();
  ASSERT_EQ(t7_link_state(a.link()), T7_STATE_UP);
  ASSERT_EQ(t7_link_state(b.link()), T7_STATE_UP);
  for (std::uint16_t i = 0; i < 2 * WINDOW_SIZE; ++i) {
    ASSERT_EQ(SendText(a.link(), 0xA000 + i, "from a " + std::to_string(i)), T7_OK);
    ASSERT_EQ(SendText(b.link(), 0xB000 + i, "from b " + std::to_string(i)), T7_OK);
    interleave();
  }
  for (int step = 0; step < 100; ++step) {
    a.now = b.now = a.now + 10;
    t7_link_tick(a.link(), a.now);
    t7_link_tick(b.link(), b.now);
    a.service.OnTime(static_cast<service::Millis>(a.now));
    b.service.OnTime(static_cast<service::Millis>(b.now));
    interleave();
  }
  for (MemoryPair* pair : {&a, &b}) {
    const char name = pair == &a ? 'a' : 'b';
    SCOPED_TRACE(name);
    ASSERT_EQ(pair->rec.blocks.size(), 2 * WINDOW_SIZE);
    for (std::uint16_t i = 0; i < 2 * WINDOW_SIZE; ++i) {
      EXPECT_EQ(pair->rec.blocks[i].data, std::string("from ") + name + " " + std::to_string(i));
    }
    EXPECT_EQ(pair->rec.acks.size(), 2 * WINDOW_SIZE);
  }
}

// Callbacks that stop their own link: the stop is reported, nothing more is delivered, and
// nothing stays allocated.
TEST(ApiLink, ACallbackThatStopsItsOwnLink) {
  struct Where {
    const char* name;
    void (*arm)(MemoryPair&);
  };
  const Where wheres[] = {
      {"block",
       [](MemoryPair& p) {
         p.rec.afterBlock = [&p](const Recorder::Block&) { t7_link_stop(p.link()); };
       }},
      {"acknowledgement",
       [](MemoryPair& p) { p.rec.afterAck = [&p](std::uint16_t) { t7_link_stop(p.link()); }; }},
      {"write",
       [](MemoryPair& p) {
         auto forward = p.rec.onWrite;
         p.rec.onWrite = [&p, forward](const std::uint8_t* bytes, std::size_t length) {
           forward(bytes, length);
           t7_link_stop(p.link());
         };
       }},
  };
  for (const Where& where : wheres) {
    SCOPED_TRACE(where.name);
    MemoryPair pair;
    ASSERT_TRUE(pair.OpenUp());
    where.arm(pair);
    for (std::uint16_t token : Tokens(1, 4)) SendText(pair.link(), token, "x");
    pair.Advance(SETTLE_MS);
    EXPECT_EQ(t7_link_state(pair.link()), T7_STATE_DOWN);
    ASSERT_FALSE(pair.rec.events.empty());
    EXPECT_EQ(pair.rec.events.back().event, T7_EVENT_STOPPED);
    // Blocks of the chunk being delivered still arrive; nothing is taken after it.
    const std::uint8_t more[] = {FRAME_START};
    EXPECT_EQ(t7_link_feed(pair.link(), more, sizeof more), T7_ERR_DOWN);
    EXPECT_EQ(SendText(pair.link(), 5, "x"), T7_ERR_DOWN);
    // A frame whose own write stopped the link is kept until the next stop or opening.
    t7_link_stop(pair.link());
    EXPECT_EQ(Stats(pair.link()).live_blocks, 0u);
  }
}

// A callback frees its own link: the link goes quiet at once and goes when the call that ran
// the callback returns (the sanitizers see any use after that).
TEST(ApiLink, ACallbackThatFreesItsOwnLink) {
  MemoryPair pair;
  ASSERT_TRUE(pair.OpenUp());
  int after = 0;
  pair.rec.afterBlock = [&](const Recorder::Block&) {
    if (after++ == 0) {
      t7_link_free(pair.link());
      pair.Disown();
    }
  };
  for (std::uint16_t token : Tokens(1, 4)) SendText(pair.link(), token, "x");
  pair.Advance(SETTLE_MS);
  EXPECT_EQ(after, 1) << "no callback after the free";
}

// An acknowledgement may open the link afresh from inside its callback: it is reported after
// the engine's walk over its window, so the new opening's INIT stays in flight, unanswered here,
// rather than being taken for one of the frames the service acknowledged.
TEST(ApiLink, AnAcknowledgementThatOpensTheLinkAfresh) {
  MemoryPair pair;
  ASSERT_TRUE(pair.OpenUp());
  bool reopened = false;
  pair.rec.afterAck = [&](std::uint16_t) {
    if (reopened) return;
    reopened = true;
    pair.connected = false;
    EXPECT_EQ(pair.Open(), T7_OK);
  };
  for (std::uint16_t token : Tokens(1, 3)) SendText(pair.link(), token, "x");
  pair.Advance(SETTLE_MS);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(t7_link_state(pair.link()), T7_STATE_DOWN);
  const t7_stats stats = Stats(pair.link());
  EXPECT_EQ(stats.frames_in_flight, 1u) << "the new INIT";
  EXPECT_EQ(stats.live_blocks, 1u);
}

// Acknowledgements are the service's alone, whatever else releases a block. A stop announces
// itself before it drops what the link holds, so a caller who opens the link afresh from inside
// the announcement, is answered and sends, loses that block to the stop while the new link is
// up: it is released unacknowledged, and neither the callback nor the count reports it.
TEST(ApiLink, ABlockTheStopDropsUnderANewOpeningIsNotAcknowledged) {
  MemoryPair pair;
  ASSERT_TRUE(pair.OpenUp());
  for (std::uint16_t token : Tokens(1, 2)) SendText(pair.link(), token, "acknowledged");
  pair.Advance(SETTLE_MS);
  ASSERT_EQ(pair.rec.acks, Tokens(1, 2));
  bool reopened = false;
  pair.rec.afterEvent = [&](int event) {
    if (event != T7_EVENT_STOPPED || reopened) return;
    reopened = true;
    pair.connected = false;  // the service hears nothing of the new opening: the test answers it
    ASSERT_EQ(pair.Open(), T7_OK);
    std::uint8_t answer[FRAME_OVERHEAD];
    const std::uint8_t none = 0;
    BuildFrame(answer, FRAME_ACK, SEQ_INITIAL, SEQ_INITIAL, &none, 0, FrameDirection::kFromService);
    ASSERT_EQ(t7_link_feed(pair.link(), answer, sizeof answer), T7_OK);
    ASSERT_EQ(t7_link_state(pair.link()), T7_STATE_UP);
    ASSERT_EQ(SendText(pair.link(), 3, "dropped"), T7_OK);
    ASSERT_EQ(Stats(pair.link()).frames_in_flight, 1u);
  };
  ASSERT_EQ(t7_link_stop(pair.link()), T7_OK);
  ASSERT_TRUE(reopened);
  const t7_stats stats = Stats(pair.link());
  EXPECT_EQ(stats.frames_in_flight, 0u) << "the stop released the new link's block";
  EXPECT_EQ(stats.live_blocks, 0u);
  EXPECT_EQ(pair.rec.acks, Tokens(1, 2));
  EXPECT_EQ(stats.blocks_acked, 2u);
}

// Each block is acknowledged once and in order, across a frame sent again after the service's
// NAK and across a game and its return.
TEST(ApiLink, AcknowledgementsAcrossARetransmissionAndARestore) {
  constexpr std::uint16_t BLOCKS = 2 * WINDOW_SIZE;
  MemoryPair pair;
  ASSERT_TRUE(pair.OpenUp());
  // The third DATA frame the link writes is lost: the service asks for it again.
  int dataFrames = 0;
  const auto forward = pair.rec.onWrite;
  pair.rec.onWrite = [&, forward](const std::uint8_t* bytes, std::size_t length) {
    const bool data = length > OFFSET_TYPE && TypeCode(bytes[OFFSET_TYPE]) == FRAME_DATA;
    if (data && ++dataFrames == 3) return;
    forward(bytes, length);
  };
  for (const std::uint16_t token : Tokens(1, BLOCKS)) SendText(pair.link(), token, "before");
  pair.Advance(SETTLE_MS);
  ASSERT_GT(dataFrames, BLOCKS) << "a frame was sent again";
  ASSERT_EQ(pair.rec.acks, Tokens(1, BLOCKS));
  ASSERT_EQ(t7_link_game(pair.link()), T7_OK);
  pair.Pump();
  ASSERT_EQ(t7_link_return(pair.link()), T7_OK);
  pair.Pump();
  ASSERT_EQ(t7_link_state(pair.link()), T7_STATE_UP);
  for (const std::uint16_t token : Tokens(BLOCKS + 1, BLOCKS))
    SendText(pair.link(), token, "after");
  pair.Advance(SETTLE_MS);
  EXPECT_EQ(pair.rec.acks, Tokens(1, 2 * BLOCKS));
  const t7_stats stats = Stats(pair.link());
  EXPECT_EQ(stats.blocks_acked, 2u * BLOCKS);
  EXPECT_EQ(stats.blocks_received, 2u * BLOCKS);
  EXPECT_EQ(stats.live_blocks, 0u);
}

TEST(ApiLink, LogEntriesComeOnlyWithALogCallback) {
  MemoryPair quiet;
  MemoryPair logged(nullptr, true);
  for (MemoryPair* pair : {&quiet, &logged}) {
    ASSERT_TRUE(pair->OpenUp());
    SendText(pair->link(), 1, "logged");
    pair->Advance(SETTLE_MS);
  }
  EXPECT_TRUE(quiet.rec.logs.empty());
  bool sentData = false;
  bool trace = false;
  for (const auto& [logClass, text] : logged.rec.logs) {
    sentData |= logClass == T7_LOG_FRAME_SENT && text.rfind("DATA ", 0) == 0;
    trace |= logClass == T7_LOG_TRACE;
  }
  EXPECT_TRUE(sentData);
  EXPECT_FALSE(trace) << "the start traces belong to the module's handlers, not to this host";
}

}  // namespace
}  // namespace t7::api::testing
