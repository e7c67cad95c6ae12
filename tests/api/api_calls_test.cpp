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

// The zero byte in fifth place would end a C string after 4 bytes, so the cases pass sizeof
// GARBAGE - 1, which is 21, to feed all of it without the literal's own terminator.
constexpr char GARBAGE[] = "\x5A\x01\x02\x03\x00\x05 line noise\r\xFF\x5A\x00";
// A modem's hang-up text, 14 bytes with its line ends. Fed to a link that is up it still returns
// T7_OK, since the feeding itself worked, and it is the state that shows T7_STATE_DOWN.
constexpr char NO_CARRIER_TEXT[] = "\r\nNO CARRIER\r\n";

// The states a case starts from.
enum class From {
  // The pair as constructed: the link exists and its clock is set, but nothing was opened.
  kNew,
  // The opening is written and unanswered, which t7_link_state still reports as T7_STATE_DOWN.
  kOpening,
  kUp,
  // Up, with the window and the default queue filled to the last block, so that one more send has
  // no room.
  kFull,
  kStopped,
  // Still T7_STATE_UP: the refusal shows only when the case's own call makes the link write.
  kWriteRefused,
  // The game is asked for but nothing is pumped, so the service has not seen the request and the
  // line is not yet released.
  kInGame,
  kLineReleased,
  // The return is asked for after the release and, without a pump, stays unanswered.
  kReturning
};

// Brings a fresh pair to the wanted state through the same API calls a program would use. It
// returns void because the ASSERT macros need that, and a failed ASSERT leaves only this function,
// so the caller has to check for it before going on.
void Reach(MemoryPair& pair, From from) {
  switch (from) {
    case From::kNew:
      return;
    case From::kOpening:
      // From here the link's bytes are only recorded and never queued for the service, so even a
      // pump could not bring an answer. This has to come before Open, which writes at once.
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
      // The first WINDOW_SIZE blocks fill the window and the next T7_QUEUE_BLOCKS_DEFAULT fill the
      // queue. Each must be taken; with one block fewer the case that expects T7_ERR_FULL would
      // find a free place.
      for (std::uint32_t i = 0; i < WINDOW_SIZE + T7_QUEUE_BLOCKS_DEFAULT; ++i) {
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
      // Set only after the link is up, because the opening has to be written too and would
      // otherwise fail.
      pair.rec.refuseWrites = true;
      return;
    case From::kInGame:
      ASSERT_TRUE(pair.OpenUp());
      ASSERT_EQ(t7_link_game(pair.link()), T7_OK);
      return;
    case From::kLineReleased:
    case From::kReturning:
      ASSERT_TRUE(pair.OpenUp());
      ASSERT_EQ(t7_link_game(pair.link()), T7_OK);
      // Carries the request to the service and its answer back. This one step is what separates
      // the released line from kInGame.
      pair.Pump();
      ASSERT_EQ(t7_link_state(pair.link()), T7_STATE_LINE_RELEASED);
      // No pump follows, so the link stays in T7_STATE_RETURNING for the case to meet.
      if (from == From::kReturning) {
        ASSERT_EQ(t7_link_return(pair.link()), T7_OK);
      }
      return;
  }
}

// Sends a block of the given length with token 1. The string really has that many bytes, so
// lengths beyond T7_MAX_BLOCK can be tried without reading past the data. Nothing is pumped, so
// the block is still unacknowledged on return.
int Send(MemoryPair& pair, std::size_t length) {
  const std::string data(length, 'b');
  return t7_link_send(pair.link(), 1, reinterpret_cast<const std::uint8_t*>(data.data()), length);
}

// Passes option and value on unchecked, so that the cases can try unknown options and values out
// of range.
int Option(MemoryPair& pair, int option, std::uint32_t value) {
  return t7_link_set_option(pair.link(), option, value);
}

// Hands bytes straight to the link, past the service and the pair's queues. The length is explicit
// because the text may hold zero bytes.
int Feed(MemoryPair& pair, const char* text, std::size_t length) {
  return t7_link_feed(pair.link(), reinterpret_cast<const std::uint8_t*>(text), length);
}

// One row of the table: a starting state, one call, and what must be true directly after it.
struct Case {
  const char* name;
  From from;
  // Gets the pair rather than the link, so a case can also cut the connection, pump, or make
  // preparing calls. Only the value it returns is compared with result.
  std::function<int(MemoryPair&)> call;
  int result;
  // Read straight after the call with no pump between, which is why a successful open is listed
  // with T7_STATE_DOWN: the answer has not been carried yet.
  int stateAfter;
};

// The table is built once, on the first call. Besides plain results it fixes which check wins when
// two apply: a block that is too long on a link that is down gives T7_ERR_DOWN, not
// T7_ERR_TOO_LONG. It also tests limits in pairs, such as T7_QUEUE_BLOCKS_MAX accepted and one
// more refused.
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
         // Moves the link's own clock to 5000, leaving the pair's now alone, so the next tick is
         // exactly one millisecond behind. The refused tick must not take the link down.
         t7_link_tick(p.link(), 5000);
         return t7_link_tick(p.link(), 4999);
       },
       T7_ERR_TIME, T7_STATE_UP},
      {"open", From::kNew, [](MemoryPair& p) { return p.Open(); }, T7_OK, T7_STATE_DOWN},
      {"open an open link afresh", From::kUp, [](MemoryPair& p) { return p.Open(); }, T7_OK,
       T7_STATE_DOWN},
      {"open with the longest record", From::kNew,
       [](MemoryPair& p) {
         // Exactly at the limit. The content is filler, as only the length decides between this
         // case and the next.
         const Bytes record(T7_MAX_INIT_RECORD, 1);
         return t7_link_open(p.link(), record.data(), record.size(), 0, T7_CONNECTION_OTHER, 0);
       },
       T7_OK, T7_STATE_DOWN},
      {"open with a record one byte too long", From::kNew,
       [](MemoryPair& p) {
         // The shortest record that is too long: one byte over the limit accepted above.
         const Bytes record(T7_MAX_INIT_RECORD + 1, 1);
         return t7_link_open(p.link(), record.data(), record.size(), 0, T7_CONNECTION_OTHER, 0);
       },
       T7_ERR_TOO_LONG, T7_STATE_DOWN},
      {"open with a length without a record", From::kNew,
       [](MemoryPair& p) {
         // A null pointer is refused because the length says 4 bytes are there; feeding null with
         // length 0, by contrast, is accepted.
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
         // The whole way in one case: ask for the game, pump so that the service releases the
         // line, then ask for the return. The last step is not pumped, so the link ends in
         // T7_STATE_RETURNING.
         t7_link_game(p.link());
         p.Pump();
         return t7_link_return(p.link());
       },
       T7_OK, T7_STATE_RETURNING},
      {"send while in a game", From::kInGame, [](MemoryPair& p) { return Send(p, 5); },
       T7_ERR_STATE, T7_STATE_IN_GAME},
      {"send while the line is released", From::kLineReleased,
       [](MemoryPair& p) { return Send(p, 5); }, T7_ERR_STATE, T7_STATE_LINE_RELEASED},
      {"send while returning", From::kReturning, [](MemoryPair& p) { return Send(p, 5); },
       T7_ERR_STATE, T7_STATE_RETURNING},
      {"game twice", From::kInGame, [](MemoryPair& p) { return t7_link_game(p.link()); },
       T7_ERR_STATE, T7_STATE_IN_GAME},
      {"game while the line is released", From::kLineReleased,
       [](MemoryPair& p) { return t7_link_game(p.link()); }, T7_ERR_STATE, T7_STATE_LINE_RELEASED},
      {"game while returning", From::kReturning,
       [](MemoryPair& p) { return t7_link_game(p.link()); }, T7_ERR_STATE, T7_STATE_RETURNING},
      {"game while the opening is unanswered", From::kOpening,
       [](MemoryPair& p) { return t7_link_game(p.link()); }, T7_ERR_DOWN, T7_STATE_DOWN},
      {"game with a block unacknowledged", From::kUp,
       [](MemoryPair& p) {
         // With the connection cut the block can never reach the service, so it stays
         // unacknowledged when the game is asked for. The refusal leaves the link up.
         p.connected = false;
         Send(p, 5);
         return t7_link_game(p.link());
       },
       T7_ERR_UNSETTLED, T7_STATE_UP},
      {"game with a block queued for the window", From::kFull,
       [](MemoryPair& p) { return t7_link_game(p.link()); }, T7_ERR_UNSETTLED, T7_STATE_UP},
      {"game with a block unacknowledged, allowed by the option", From::kUp,
       [](MemoryPair& p) {
         // The same unacknowledged block as in the T7_ERR_UNSETTLED case, so the option alone
         // accounts for the different result. It has to be set before the game is asked for, but
         // may come after the send.
         p.connected = false;
         Send(p, 5);
         Option(p, T7_OPT_GAME_UNSETTLED, 1);
         return t7_link_game(p.link());
       },
       T7_OK, T7_STATE_IN_GAME},
      {"return while up, without a game", From::kUp,
       [](MemoryPair& p) { return t7_link_return(p.link()); }, T7_ERR_STATE, T7_STATE_UP},
      {"return on a link never opened", From::kNew,
       [](MemoryPair& p) { return t7_link_return(p.link()); }, T7_ERR_STATE, T7_STATE_DOWN},
      {"return after stop", From::kStopped, [](MemoryPair& p) { return t7_link_return(p.link()); },
       T7_ERR_STATE, T7_STATE_DOWN},
      {"return twice", From::kReturning, [](MemoryPair& p) { return t7_link_return(p.link()); },
       T7_ERR_STATE, T7_STATE_RETURNING},
      {"return before the line is released", From::kInGame,
       [](MemoryPair& p) { return t7_link_return(p.link()); }, T7_OK, T7_STATE_RETURNING},
      {"return once the line is released", From::kLineReleased,
       [](MemoryPair& p) { return t7_link_return(p.link()); }, T7_OK, T7_STATE_RETURNING},
      {"stop once the line is released", From::kLineReleased,
       [](MemoryPair& p) { return t7_link_stop(p.link()); }, T7_OK, T7_STATE_DOWN},
      {"tick at the clock's last millisecond", From::kUp,
       [](MemoryPair& p) { return t7_link_tick(p.link(), UINT64_MAX); }, T7_OK, T7_STATE_UP},
      {"tick at the clock's last millisecond, never opened", From::kNew,
       [](MemoryPair& p) { return t7_link_tick(p.link(), UINT64_MAX); }, T7_OK, T7_STATE_DOWN},
      {"tick back from the clock's last millisecond", From::kUp,
       [](MemoryPair& p) {
         // The largest value the clock can hold, where adding any wait to the time would wrap
         // round to a small number. One less must still count as going backwards.
         t7_link_tick(p.link(), UINT64_MAX);
         return t7_link_tick(p.link(), UINT64_MAX - 1);
       },
       T7_ERR_TIME, T7_STATE_UP},
      {"set an unknown option", From::kNew, [](MemoryPair& p) { return Option(p, 0, 1); },
       T7_ERR_INVALID, T7_STATE_DOWN},
      {"set a queue of no blocks", From::kNew,
       [](MemoryPair& p) { return Option(p, T7_OPT_QUEUE_BLOCKS, 0); }, T7_ERR_INVALID,
       T7_STATE_DOWN},
      {"set the longest queue", From::kUp,
       [](MemoryPair& p) { return Option(p, T7_OPT_QUEUE_BLOCKS, T7_QUEUE_BLOCKS_MAX); }, T7_OK,
       T7_STATE_UP},
      {"set a queue one block too long", From::kUp,
       [](MemoryPair& p) { return Option(p, T7_OPT_QUEUE_BLOCKS, T7_QUEUE_BLOCKS_MAX + 1); },
       T7_ERR_INVALID, T7_STATE_UP},
      {"set a queue shorter than the blocks it holds", From::kFull,
       [](MemoryPair& p) { return Option(p, T7_OPT_QUEUE_BLOCKS, 1); }, T7_ERR_INVALID,
       T7_STATE_UP},
      {"set a queue as long as the blocks it holds", From::kFull,
       [](MemoryPair& p) { return Option(p, T7_OPT_QUEUE_BLOCKS, T7_QUEUE_BLOCKS_DEFAULT); }, T7_OK,
       T7_STATE_UP},
      {"set write counts", From::kUp,
       [](MemoryPair& p) { return Option(p, T7_OPT_WRITE_COUNTS, 1); }, T7_OK, T7_STATE_UP},
      {"set write counts to no flag", From::kUp,
       [](MemoryPair& p) { return Option(p, T7_OPT_WRITE_COUNTS, 2); }, T7_ERR_INVALID,
       T7_STATE_UP},
      {"set unsettled games to no flag", From::kUp,
       [](MemoryPair& p) { return Option(p, T7_OPT_GAME_UNSETTLED, 2); }, T7_ERR_INVALID,
       T7_STATE_UP},
      {"writable with nothing held", From::kUp,
       [](MemoryPair& p) { return t7_link_writable(p.link()); }, T7_OK, T7_STATE_UP},
  };
  return cases;
}

// Runs each row on its own pair: reach the state, make the call, then compare the result and the
// state.
TEST(ApiCalls, EachCallGivesItsResultFromEachState) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // A new pair for each row keeps options, clock and queued blocks of one case out of the next.
    MemoryPair pair;
    Reach(pair, c.from);
    // Without this the call would run from a state that was never reached. It returns instead of
    // skipping the row because the fatal failure stays recorded for the whole test and would stop
    // every later row as well.
    if (::testing::Test::HasFatalFailure()) return;
    const int result = c.call(pair);
    EXPECT_EQ(result, c.result) << t7_strerror(result);
    EXPECT_EQ(t7_link_state(pair.link()), c.stateAfter);
  }
}

// The other arguments are valid, so the null link is the only reason to refuse. Two calls differ:
// t7_link_next_deadline returns a time and so answers T7_NO_DEADLINE, and t7_link_free must simply
// accept null.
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
  EXPECT_EQ(t7_link_writable(nullptr), T7_ERR_INVALID);
  EXPECT_EQ(t7_link_set_option(nullptr, T7_OPT_QUEUE_BLOCKS, 1), T7_ERR_INVALID);
  // The initializer sets the size field; a size too small would give T7_ERR_INVALID by itself and
  // hide what is tested.
  t7_stats stats = T7_STATS_INIT;
  EXPECT_EQ(t7_link_stats(nullptr, &stats), T7_ERR_INVALID);
  t7_link_free(nullptr);
}

TEST(ApiCalls, ALinkNeedsCallbacksWithAWriteFunction) {
  EXPECT_EQ(t7_link_new(nullptr, nullptr), nullptr);
  t7_callbacks callbacks = Recorder::Callbacks();
  // The other callbacks stay set, so the missing write function alone must prevent the link.
  callbacks.write = nullptr;
  EXPECT_EQ(t7_link_new(&callbacks, nullptr), nullptr);
}

// Results count down from T7_OK to T7_ERR_UNSETTLED without gaps, and the loop depends on that. A
// result added below T7_ERR_UNSETTLED is covered only once the loop's end is moved.
TEST(ApiCalls, EveryResultHasItsOwnText) {
  std::vector<std::string> texts;
  for (int result = T7_OK; result >= T7_ERR_UNSETTLED; --result) {
    texts.emplace_back(t7_strerror(result));
    EXPECT_NE(texts.back(), "unknown result") << result;
  }
  // std::unique finds only neighbouring duplicates, so equal texts have to be sorted together
  // first.
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(std::unique(texts.begin(), texts.end()), texts.end());
  // Results are zero or negative, so 1 can never be one and must get the fallback text.
  EXPECT_STREQ(t7_strerror(1), "unknown result");
  EXPECT_STREQ(t7_version(), T7_VERSION);
}

}  // namespace
}  // namespace t7::api::testing
