// The C API's calls and their results, case by case, from each state a link can be in.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "api_fixture.h"
#include "link/constants.h"
#include "service/services.h"

namespace t7::api::testing {
namespace {

constexpr char GARBAGE[] = "\x5A\x01\x02\x03\x00\x05 line noise\r\xFF\x5A\x00";
constexpr char NO_CARRIER_TEXT[] = "\r\nNO CARRIER\r\n";

// The states a case starts from.
enum class From { kNew, kOpening, kUp, kFull, kStopped, kWriteRefused };

void Reach(MemoryPair& pair, From from) {
  switch (from) {
    case From::kNew:
      return;
    case From::kOpening:
      pair.connected = false;
      ASSERT_EQ(pair.Open(), T7_OK);
      return;
    case From::kUp:
      ASSERT_TRUE(pair.OpenUp());
      return;
    case From::kFull: {
      ASSERT_TRUE(pair.OpenUp());
      pair.connected = false;  // nothing is acknowledged any more
      const std::uint8_t data[1] = {};
      for (std::uint32_t i = 0; i < WINDOW_SIZE + PENDING_MAX; ++i) {
        ASSERT_EQ(t7_link_send(pair.link(), 1, data, sizeof data), T7_OK) << i;
      }
      return;
    }
    case From::kStopped:
      ASSERT_TRUE(pair.OpenUp());
      ASSERT_EQ(t7_link_stop(pair.link()), T7_OK);
      return;
    case From::kWriteRefused:
      ASSERT_TRUE(pair.OpenUp());
      pair.rec.refuseWrites = true;
      return;
  }
}

int Send(MemoryPair& pair, std::size_t length) {
  const std::string data(length, 'b');
  return t7_link_send(pair.link(), 1, reinterpret_cast<const std::uint8_t*>(data.data()), length);
}

int Feed(MemoryPair& pair, const char* text, std::size_t length) {
  return t7_link_feed(pair.link(), reinterpret_cast<const std::uint8_t*>(text), length);
}

struct Case {
  const char* name;
  From from;
  std::function<int(MemoryPair&)> call;
  int result;
  int stateAfter;
};

const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"send while never opened", From::kNew, [](MemoryPair& p) { return Send(p, 5); }, T7_ERR_DOWN,
       T7_STATE_DOWN},
      {"send while the opening is unanswered", From::kOpening,
       [](MemoryPair& p) { return Send(p, 5); }, T7_ERR_DOWN, T7_STATE_DOWN},
      {"send while up", From::kUp, [](MemoryPair& p) { return Send(p, 5); }, T7_OK, T7_STATE_UP},
      {"send the longest block", From::kUp, [](MemoryPair& p) { return Send(p, T7_MAX_BLOCK); },
       T7_OK, T7_STATE_UP},
      {"send an empty block", From::kUp, [](MemoryPair& p) { return Send(p, 0); }, T7_OK,
       T7_STATE_UP},
      {"send one byte too many", From::kUp, [](MemoryPair& p) { return Send(p, T7_MAX_BLOCK + 1); },
       T7_ERR_TOO_LONG, T7_STATE_UP},
      {"send too long while down", From::kNew,
       [](MemoryPair& p) { return Send(p, T7_MAX_BLOCK + 1); }, T7_ERR_DOWN, T7_STATE_DOWN},
      {"send a length without data", From::kUp,
       [](MemoryPair& p) { return t7_link_send(p.link(), 1, nullptr, 3); }, T7_ERR_INVALID,
       T7_STATE_UP},
      {"send with the window and the queue full", From::kFull,
       [](MemoryPair& p) { return Send(p, 5); }, T7_ERR_FULL, T7_STATE_UP},
      {"send after stop", From::kStopped, [](MemoryPair& p) { return Send(p, 5); }, T7_ERR_DOWN,
       T7_STATE_DOWN},
      {"send that the channel refuses", From::kWriteRefused,
       [](MemoryPair& p) { return Send(p, 5); }, T7_ERR_WRITE, T7_STATE_DOWN},
      {"feed garbage while up", From::kUp,
       [](MemoryPair& p) { return Feed(p, GARBAGE, sizeof GARBAGE - 1); }, T7_OK, T7_STATE_UP},
      {"feed garbage while opening", From::kOpening,
       [](MemoryPair& p) { return Feed(p, GARBAGE, sizeof GARBAGE - 1); }, T7_OK, T7_STATE_DOWN},
      {"feed while never opened", From::kNew,
       [](MemoryPair& p) { return Feed(p, GARBAGE, sizeof GARBAGE - 1); }, T7_ERR_DOWN,
       T7_STATE_DOWN},
      {"feed after stop", From::kStopped,
       [](MemoryPair& p) { return Feed(p, GARBAGE, sizeof GARBAGE - 1); }, T7_ERR_DOWN,
       T7_STATE_DOWN},
      {"feed the hang-up text", From::kUp,
       [](MemoryPair& p) { return Feed(p, NO_CARRIER_TEXT, sizeof NO_CARRIER_TEXT - 1); }, T7_OK,
       T7_STATE_DOWN},
      {"feed a length without bytes", From::kUp,
       [](MemoryPair& p) { return t7_link_feed(p.link(), nullptr, 3); }, T7_ERR_INVALID,
       T7_STATE_UP},
      {"feed nothing", From::kNew, [](MemoryPair& p) { return t7_link_feed(p.link(), nullptr, 0); },
       T7_OK, T7_STATE_DOWN},
      {"tick forwards", From::kUp, [](MemoryPair& p) { return t7_link_tick(p.link(), p.now + 1); },
       T7_OK, T7_STATE_UP},
      {"tick at the same time", From::kUp,
       [](MemoryPair& p) { return t7_link_tick(p.link(), p.now); }, T7_OK, T7_STATE_UP},
      {"tick with time going backwards", From::kUp,
       [](MemoryPair& p) {
         t7_link_tick(p.link(), 5000);
         return t7_link_tick(p.link(), 4999);
       },
       T7_ERR_TIME, T7_STATE_UP},
      {"open", From::kNew, [](MemoryPair& p) { return p.Open(); }, T7_OK, T7_STATE_DOWN},
      {"open an open link afresh", From::kUp, [](MemoryPair& p) { return p.Open(); }, T7_OK,
       T7_STATE_DOWN},
      {"open with the longest record", From::kNew,
       [](MemoryPair& p) {
         const Bytes record(T7_MAX_INIT_RECORD, 1);
         return t7_link_open(p.link(), record.data(), record.size(), 0, T7_CONNECTION_OTHER, 0);
       },
       T7_OK, T7_STATE_DOWN},
      {"open with a record one byte too long", From::kNew,
       [](MemoryPair& p) {
         const Bytes record(T7_MAX_INIT_RECORD + 1, 1);
         return t7_link_open(p.link(), record.data(), record.size(), 0, T7_CONNECTION_OTHER, 0);
       },
       T7_ERR_TOO_LONG, T7_STATE_DOWN},
      {"open with a length without a record", From::kNew,
       [](MemoryPair& p) {
         return t7_link_open(p.link(), nullptr, 4, 0, T7_CONNECTION_NETWORK, 0);
       },
       T7_ERR_INVALID, T7_STATE_DOWN},
      {"stop while up", From::kUp, [](MemoryPair& p) { return t7_link_stop(p.link()); }, T7_OK,
       T7_STATE_DOWN},
      {"stop while never opened", From::kNew, [](MemoryPair& p) { return t7_link_stop(p.link()); },
       T7_OK, T7_STATE_DOWN},
      {"stop twice", From::kStopped, [](MemoryPair& p) { return t7_link_stop(p.link()); }, T7_OK,
       T7_STATE_DOWN},
      {"fail while up", From::kUp, [](MemoryPair& p) { return t7_link_fail(p.link(), "gone"); },
       T7_OK, T7_STATE_DOWN},
      {"fail while never opened", From::kNew,
       [](MemoryPair& p) { return t7_link_fail(p.link(), "gone"); }, T7_ERR_DOWN, T7_STATE_DOWN},
      {"game while up", From::kUp, [](MemoryPair& p) { return t7_link_game(p.link()); }, T7_OK,
       T7_STATE_IN_GAME},
      {"game while never opened", From::kNew, [](MemoryPair& p) { return t7_link_game(p.link()); },
       T7_ERR_DOWN, T7_STATE_DOWN},
      {"game after stop", From::kStopped, [](MemoryPair& p) { return t7_link_game(p.link()); },
       T7_ERR_DOWN, T7_STATE_DOWN},
      {"return after a game", From::kUp,
       [](MemoryPair& p) {
         t7_link_game(p.link());
         p.Pump();
         return t7_link_return(p.link());
       },
       T7_OK, T7_STATE_RETURNING},
  };
  return cases;
}

TEST(ApiCalls, EachCallGivesItsResultFromEachState) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    MemoryPair pair;
    Reach(pair, c.from);
    if (::testing::Test::HasFatalFailure()) return;
    const int result = c.call(pair);
    EXPECT_EQ(result, c.result) << t7_strerror(result);
    EXPECT_EQ(t7_link_state(pair.link()), c.stateAfter);
  }
}

TEST(ApiCalls, ANullLinkIsInvalidForEveryCall) {
  const std::uint8_t byte = 0;
  EXPECT_EQ(t7_link_open(nullptr, &byte, 1, 0, T7_CONNECTION_NETWORK, 0), T7_ERR_INVALID);
  EXPECT_EQ(t7_link_feed(nullptr, &byte, 1), T7_ERR_INVALID);
  EXPECT_EQ(t7_link_send(nullptr, 1, &byte, 1), T7_ERR_INVALID);
  EXPECT_EQ(t7_link_tick(nullptr, 1), T7_ERR_INVALID);
  EXPECT_EQ(t7_link_next_deadline(nullptr), T7_NO_DEADLINE);
  EXPECT_EQ(t7_link_stop(nullptr), T7_ERR_INVALID);
  EXPECT_EQ(t7_link_fail(nullptr, "x"), T7_ERR_INVALID);
  EXPECT_EQ(t7_link_game(nullptr), T7_ERR_INVALID);
  EXPECT_EQ(t7_link_return(nullptr), T7_ERR_INVALID);
  EXPECT_EQ(t7_link_state(nullptr), T7_ERR_INVALID);
  t7_stats stats = T7_STATS_INIT;
  EXPECT_EQ(t7_link_stats(nullptr, &stats), T7_ERR_INVALID);
  t7_link_free(nullptr);
}

TEST(ApiCalls, ALinkNeedsCallbacksWithAWriteFunction) {
  EXPECT_EQ(t7_link_new(nullptr, nullptr), nullptr);
  t7_callbacks callbacks = Recorder::Callbacks();
  callbacks.write = nullptr;
  EXPECT_EQ(t7_link_new(&callbacks, nullptr), nullptr);
}

TEST(ApiCalls, EveryResultHasItsOwnText) {
  std::vector<std::string> texts;
  for (int result = T7_OK; result >= T7_ERR_REFUSED; --result) {
    texts.emplace_back(t7_strerror(result));
    EXPECT_NE(texts.back(), "unknown result") << result;
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
  EXPECT_STREQ(t7_strerror(1), "unknown result");
  EXPECT_STREQ(t7_version(), T7_VERSION);
}

}  // namespace
}  // namespace t7::api::testing
