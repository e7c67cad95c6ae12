// The ABI as programs built against other versions of the header meet it: callbacks and counters
// of an older, smaller layout are read and filled only as far as their size covers, a newer,
// larger layout is taken when what the library does not know is unset, and the version number
// agrees with the version text.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "api_fixture.h"

namespace t7::api::testing {
namespace {

constexpr unsigned char UNTOUCHED = 0xA5;
constexpr std::uint16_t TOKEN = 7;
constexpr std::uint64_t ACK_WAIT_MS = 2000;

struct CallbacksCase {
  const char* name;
  std::size_t size;  // the caller's sizeof(t7_callbacks)
  bool blocks, events, acks, logs;
};

// Every callback is set; those beyond the size must stay silent though their pointers are there.
TEST(ApiAbi, ALinkCallsOnlyTheCallbacksItsCallersSizeCovers) {
  const CallbacksCase cases[] = {
      {"write alone", offsetof(t7_callbacks, block), false, false, false, false},
      {"up to block", offsetof(t7_callbacks, event), true, false, false, false},
      {"up to event", offsetof(t7_callbacks, acked), true, true, false, false},
      {"up to acked", offsetof(t7_callbacks, log), true, true, true, false},
      {"all of them", sizeof(t7_callbacks), true, true, true, true},
      {"half of log", offsetof(t7_callbacks, log) + sizeof(void*) / 2, true, true, true, false},
  };
  for (const CallbacksCase& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryPair pair(nullptr, true, c.size);
    ASSERT_NE(pair.link(), nullptr);
    ASSERT_TRUE(pair.OpenUp()) << "the write callback alone opens the link";
    const std::string text = "older program";
    ASSERT_EQ(t7_link_send(pair.link(), TOKEN, reinterpret_cast<const std::uint8_t*>(text.data()),
                           text.size()),
              T7_OK);
    pair.Pump();
    pair.Advance(ACK_WAIT_MS);
    t7_stats stats = T7_STATS_INIT;
    ASSERT_EQ(t7_link_stats(pair.link(), &stats), T7_OK);
    EXPECT_EQ(stats.blocks_received, 1u) << "the echo arrived, reported or not";
    EXPECT_EQ(stats.blocks_acked, 1u);
    EXPECT_EQ(!pair.rec.blocks.empty(), c.blocks);
    EXPECT_EQ(!pair.rec.events.empty(), c.events);
    EXPECT_EQ(!pair.rec.acks.empty(), c.acks);
    EXPECT_EQ(!pair.rec.logs.empty(), c.logs);
  }
}

TEST(ApiAbi, CallbacksOfAnUnknownSizeAreTakenOnlyWhenWhatTheLibraryCannotCallIsUnset) {
  struct Newer {
    t7_callbacks known;
    void (*later)(void*);  // a callback of a library newer than this one
  };
  const auto make = [](std::size_t size, void (*later)(void*)) {
    Newer newer = {Recorder::Callbacks(), later};
    newer.known.size = size;
    t7_link* link = t7_link_new(&newer.known, nullptr);
    const bool made = link != nullptr;
    t7_link_free(link);
    return made;
  };
  EXPECT_TRUE(make(sizeof(Newer), nullptr)) << "a larger layout with nothing more set";
  EXPECT_FALSE(make(sizeof(Newer), [](void*) {})) << "a callback this library would never call";
  EXPECT_FALSE(make(0, nullptr)) << "no size: a program built against a header without one";
  EXPECT_FALSE(make(offsetof(t7_callbacks, write), nullptr)) << "a size that misses write";
}

struct StatsCase {
  const char* name;
  std::size_t size;  // the caller's sizeof(t7_stats)
  int result;
};

// The counters land in a larger buffer filled with a mark: what the size covers is the link's,
// what lies beyond is left as it was, and what the library does not know reads 0.
TEST(ApiAbi, CountersAreFilledAsFarAsTheCallersSizeCovers) {
  MemoryPair pair;
  ASSERT_TRUE(pair.OpenUp());
  t7_stats full = T7_STATS_INIT;
  ASSERT_EQ(t7_link_stats(pair.link(), &full), T7_OK);
  ASSERT_NE(full.bytes_written, 0u);
  const StatsCase cases[] = {
      {"shorter than its size field", sizeof(std::size_t) - 1, T7_ERR_INVALID},
      {"its size field alone", sizeof(std::size_t), T7_OK},
      {"up to blocks_sent", offsetof(t7_stats, blocks_acked), T7_OK},
      {"up to bytes_written", offsetof(t7_stats, bytes_fed), T7_OK},
      {"all of them", sizeof(t7_stats), T7_OK},
      {"a newer layout", sizeof(t7_stats) + 16, T7_OK},
  };
  for (const StatsCase& c : cases) {
    SCOPED_TRACE(c.name);
    unsigned char buffer[sizeof(t7_stats) + 32];
    std::memset(buffer, UNTOUCHED, sizeof buffer);
    t7_stats* stats = reinterpret_cast<t7_stats*>(buffer);
    stats->size = c.size;
    EXPECT_EQ(t7_link_stats(pair.link(), stats), c.result);
    EXPECT_EQ(stats->size, c.size) << "the caller's size stays";
    const std::size_t filled = c.result == T7_OK ? c.size : 0;
    const auto* expected = reinterpret_cast<const unsigned char*>(&full);
    for (std::size_t i = sizeof(std::size_t); i < sizeof buffer; ++i) {
      const unsigned char want = i >= filled       ? UNTOUCHED
                                 : i < sizeof full ? expected[i]
                                                   : static_cast<unsigned char>(0);
      ASSERT_EQ(buffer[i], want) << "byte " << i;
    }
  }
}

TEST(ApiAbi, TheVersionNumberIsTheVersionTextsAndTheHeadersAtBuildTime) {
  const std::uint32_t number = t7_version_number();
  EXPECT_EQ(number, static_cast<std::uint32_t>(T7_VERSION_NUMBER));
  char text[32];
  std::snprintf(text, sizeof text, "%u.%u.%u", static_cast<unsigned>(number >> 16),
                static_cast<unsigned>((number >> 8) & 0xFF), static_cast<unsigned>(number & 0xFF));
  EXPECT_STREQ(text, t7_version());
  EXPECT_EQ(number >> 16, static_cast<std::uint32_t>(T7_VERSION_MAJOR));
}

}  // namespace
}  // namespace t7::api::testing
