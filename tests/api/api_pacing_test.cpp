// The link's own queue and pace, a channel that takes fewer bytes than it is given, and time
// that jumps: with the far end in memory.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api_fixture.h"
#include "frame_kit.h"
#include "link/constants.h"
#include "link/frame.h"

namespace t7::api::testing {
namespace {

constexpr std::uint64_t SETTLE_MS = 2000;
constexpr int ROUNDS_MAX = 100000;  // hang guard of the loops that drive a link by hand

int SendNumber(t7_link* link, std::uint32_t n) {
  const std::string text = "block " + std::to_string(n);
  return t7_link_send(link, 1, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

t7_stats Stats(t7_link* link) {
  t7_stats stats = T7_STATS_INIT;
  t7_link_stats(link, &stats);
  return stats;
}

void ExpectAllBackInOrder(const MemoryPair& pair, std::uint32_t blocks) {
  ASSERT_EQ(pair.rec.blocks.size(), blocks);
  for (std::uint32_t i = 0; i < blocks; ++i) {
    EXPECT_EQ(pair.rec.blocks[i].data, "block " + std::to_string(i)) << i;
  }
}

// A caller that sends until FULL: the window takes its 16, the queue the rest; no DATA frame
// waits built in the engine, and a queue that had no room tells when it has some again.
TEST(ApiPacing, TheQueueHoldsWhatTheWindowCannotWriteAndTellsOfRoom) {
  MemoryPair pair;
  ASSERT_TRUE(pair.OpenUp());
  std::uint32_t accepted = 0;
  while (SendNumber(pair.link(), accepted) == T7_OK) ++accepted;
  EXPECT_EQ(accepted, WINDOW_SIZE + T7_QUEUE_BLOCKS_DEFAULT);
  EXPECT_EQ(Stats(pair.link()).frames_in_flight, WINDOW_SIZE);
  EXPECT_EQ(Stats(pair.link()).frames_waiting, T7_QUEUE_BLOCKS_DEFAULT);
  EXPECT_FALSE(pair.rec.Saw(T7_EVENT_SEND_ROOM));
  // Each time there is room, the caller fills it again.
  pair.rec.afterEvent = [&](int event) {
    if (event != T7_EVENT_SEND_ROOM) return;
    while (accepted < 400 && SendNumber(pair.link(), accepted) == T7_OK) ++accepted;
  };
  pair.Advance(SETTLE_MS);
  EXPECT_EQ(accepted, 400u);
  ExpectAllBackInOrder(pair, 400);
  EXPECT_EQ(Stats(pair.link()).blocks_acked, 400u);
  EXPECT_EQ(Stats(pair.link()).live_blocks, 0u);
}

// Every DATA frame is built when the window writes it: its acknowledge byte covers every block
// the link had received when the frame was written, not the state of an older moment.
TEST(ApiPacing, EveryDataFrameCarriesTheAcknowledgementOfItsMoment) {
  MemoryPair pair;
  ASSERT_TRUE(pair.OpenUp());
  std::size_t dataFrames = 0;
  std::size_t stale = 0;
  const auto forward = pair.rec.onWrite;
  pair.rec.onWrite = [&](const std::uint8_t* bytes, std::size_t length) {
    forward(bytes, length);
    if ((bytes[OFFSET_TYPE] & ~DIRECTION_BIT) != FRAME_DATA) return;
    std::uint8_t expected = SEQ_INITIAL;
    for (std::size_t i = 0; i < pair.rec.blocks.size(); ++i) expected = NextSeq(expected);
    ++dataFrames;
    if (bytes[OFFSET_ACK] != expected) ++stale;
  };
  std::uint32_t accepted = 0;
  pair.rec.afterEvent = [&](int event) {
    if (event != T7_EVENT_SEND_ROOM) return;
    while (accepted < 200 && SendNumber(pair.link(), accepted) == T7_OK) ++accepted;
  };
  while (SendNumber(pair.link(), accepted) == T7_OK) ++accepted;
  pair.Advance(SETTLE_MS);
  ExpectAllBackInOrder(pair, 200);
  EXPECT_EQ(dataFrames, 200u);
  EXPECT_EQ(stale, 0u);
}

// Channels that take fewer bytes than they are given (T7_OPT_WRITE_COUNTS): the link keeps the
// rest, in order, hands no block to the engine while output waits, and writes again when told
// the channel is writable.
TEST(ApiPacing, AChannelThatTakesFewerBytesGetsTheRestWhenWritable) {
  struct Channel {
    const char* name;
    int (*take)(std::size_t length, int call);
  };
  const Channel channels[] = {
      {"one byte at a time", [](std::size_t, int) { return 1; }},
      {"nothing for a while, then all",
       [](std::size_t length, int call) { return call < 50 ? 0 : static_cast<int>(length); }},
      {"every other call nothing, else half",
       [](std::size_t length, int call) {
         return call % 2 == 0 ? 0 : static_cast<int>((length + 1) / 2);
       }},
  };
  constexpr std::uint32_t BLOCKS = 100;
  for (const Channel& channel : channels) {
    SCOPED_TRACE(channel.name);
    MemoryPair pair;
    ASSERT_TRUE(pair.OpenUp());
    ASSERT_EQ(t7_link_set_option(pair.link(), T7_OPT_WRITE_COUNTS, 1), T7_OK);
    int calls = 0;
    pair.rec.take = [&](std::size_t length) { return channel.take(length, calls++); };
    std::uint32_t accepted = 0;
    for (int round = 0; round < ROUNDS_MAX && pair.rec.blocks.size() < BLOCKS; ++round) {
      while (accepted < BLOCKS && SendNumber(pair.link(), accepted) == T7_OK) ++accepted;
      const t7_stats stats = Stats(pair.link());
      // While bytes wait for the channel, blocks wait in the link's queue, not as frames.
      EXPECT_LE(stats.frames_in_flight + stats.frames_waiting,
                WINDOW_SIZE + T7_QUEUE_BLOCKS_DEFAULT);
      ASSERT_EQ(t7_link_writable(pair.link()), T7_OK);
      pair.now += 1;
      t7_link_tick(pair.link(), pair.now);
      pair.Pump();
    }
    ExpectAllBackInOrder(pair, BLOCKS);
    EXPECT_EQ(Stats(pair.link()).bytes_written, pair.written.size());
    EXPECT_EQ(t7_link_state(pair.link()), T7_STATE_UP);
  }
}

// The counted write's refusals: a negative count ends the link, at once or when the held bytes
// are offered again; without the option any non-zero result refuses, as before.
TEST(ApiPacing, ARefusedWriteEndsTheLink) {
  struct Case {
    const char* name;
    bool counts;
    int firstTake;  // what the channel takes of the first block's frame
  };
  const Case cases[] = {
      {"counted, refused at once", true, -1},
      {"counted, refused when the rest is offered", true, 3},
      {"not counted, a positive result", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPair pair;
    ASSERT_TRUE(pair.OpenUp());
    ASSERT_EQ(t7_link_set_option(pair.link(), T7_OPT_WRITE_COUNTS, c.counts ? 1 : 0), T7_OK);
    int calls = 0;
    pair.rec.take = [&](std::size_t) { return calls++ == 0 ? c.firstTake : -1; };
    const int sent = SendNumber(pair.link(), 0);
    if (c.firstTake < 0 || !c.counts) {
      EXPECT_EQ(sent, T7_ERR_WRITE);
    } else {
      EXPECT_EQ(sent, T7_OK);
      EXPECT_EQ(t7_link_writable(pair.link()), T7_ERR_WRITE);
    }
    EXPECT_EQ(t7_link_state(pair.link()), T7_STATE_DOWN);
    ASSERT_TRUE(pair.rec.Saw(T7_EVENT_STOPPED));
    EXPECT_TRUE(pair.rec.events.back().hasText);
    EXPECT_EQ(Stats(pair.link()).live_blocks, 0u);
  }
}

// A jump of the clock costs only the periods that can change the outcome: the link that nobody
// answers ends as it would tick by tick, with the same text, and writes no more than it would.
TEST(ApiPacing, AJumpOfTheClockEndsTheLinkAsTickByTickWould) {
  constexpr std::uint64_t JUMP_MS = 10000000000000;  // 10^13 ms, some 317 years
  const auto silent = [](MemoryPair& pair) {
    EXPECT_TRUE(pair.OpenUp());
    pair.connected = false;
    SendNumber(pair.link(), 0);
  };
  MemoryPair stepped;
  silent(stepped);
  for (std::uint64_t at = TICK_PERIOD_MS; at <= 200 * TICK_PERIOD_MS; at += TICK_PERIOD_MS) {
    t7_link_tick(stepped.link(), stepped.now + at);
  }
  MemoryPair jumped;
  silent(jumped);
  ASSERT_EQ(t7_link_tick(jumped.link(), jumped.now + JUMP_MS), T7_OK);
  for (MemoryPair* pair : {&stepped, &jumped}) {
    EXPECT_EQ(t7_link_state(pair->link()), T7_STATE_DOWN);
    ASSERT_TRUE(pair->rec.Saw(T7_EVENT_STOPPED));
  }
  EXPECT_EQ(jumped.rec.events.back().text, stepped.rec.events.back().text);
  EXPECT_EQ(jumped.written, stepped.written);
  // Ticks near the clock's end neither wrap to an early deadline nor fire for ever.
  MemoryPair late;
  ASSERT_TRUE(late.OpenUp());
  ASSERT_EQ(t7_link_tick(late.link(), UINT64_MAX - 1000), T7_OK);
  EXPECT_GE(t7_link_next_deadline(late.link()), UINT64_MAX - 1000);
  ASSERT_EQ(t7_link_tick(late.link(), UINT64_MAX), T7_OK);
}

// t7_link_fail's text is the stop's text; without one, the stop has none.
TEST(ApiPacing, AFailureGivesItsTextOrNone) {
  for (const char* text : {"cable pulled", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(text != nullptr ? text : "NULL");
    MemoryPair pair;
    ASSERT_TRUE(pair.OpenUp());
    ASSERT_EQ(t7_link_fail(pair.link(), text), T7_OK);
    ASSERT_TRUE(pair.rec.Saw(T7_EVENT_STOPPED));
    EXPECT_EQ(pair.rec.events.back().hasText, text != nullptr);
    EXPECT_EQ(pair.rec.events.back().text, text != nullptr ? text : "");
  }
}

// A game first acknowledges on the wire what the link delivered: the GAME frame carries the
// restarted numbering, so without it the service would send those blocks again after the
// return. With everything acknowledged already, the GAME frame goes alone.
TEST(ApiPacing, AGameFirstAcknowledgesEveryBlockDelivered) {
  struct Case {
    const char* name;
    std::uint32_t blocks;  // echoed before the game
    bool ackFirst;
  };
  const Case cases[] = {
      {"three blocks delivered, fewer than the engine acknowledges of its accord", 3, true},
      {"eight blocks, acknowledged by the engine itself", ACK_EVERY, false},
      {"nothing delivered", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPair pair;
    ASSERT_TRUE(pair.OpenUp());
    for (std::uint32_t i = 0; i < c.blocks; ++i) ASSERT_EQ(SendNumber(pair.link(), i), T7_OK);
    pair.Pump();
    ASSERT_EQ(pair.rec.blocks.size(), c.blocks);
    std::uint8_t delivered = SEQ_INITIAL;
    for (std::uint32_t i = 0; i < c.blocks; ++i) delivered = NextSeq(delivered);
    const std::size_t before = pair.written.size();
    ASSERT_EQ(t7_link_game(pair.link()), T7_OK);
    const auto frames = kit::SplitFrames(Bytes(pair.written.begin() + before, pair.written.end()),
                                         kit::Sender::kModule);
    ASSERT_EQ(frames.size(), c.ackFirst ? 2u : 1u);
    if (c.ackFirst) {
      EXPECT_EQ(frames.front().type, FRAME_ACK);
      EXPECT_EQ(frames.front().ack, delivered);
    }
    EXPECT_EQ(frames.back().type, FRAME_GAME);
  }
}

}  // namespace
}  // namespace t7::api::testing
