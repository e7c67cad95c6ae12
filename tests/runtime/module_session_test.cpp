// The module session that `t7 connect` and `t7 demo` share: its error texts, the flags it gives
// the module, and how long its end waits for the last bytes.
#include "runtime/module_session.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "module/tool_entry.h"
#include "module_fixture.h"
#include "service_double.h"

namespace t7::runtime {
namespace {

using test::MemoryChannel;

// The module's fixture for its database, loop and log; the session makes the host itself.
class ModuleSessionTest : public ModuleRuntimeTest {
 protected:
  // Hides the fixture's pointer of the same name, which stays null because these tests never call
  // Load. As a member it outlives the session that each test keeps on its stack.
  MemoryChannel channel{loop, ChannelKind::kNetwork};
};

struct StartCase {
  const char* what;
  // Goes into the error text after "on"; when empty, that part of the text is dropped.
  const char* where;
  const char* text;
};

void PrintTo(const StartCase& c, std::ostream* out) {
  *out << c.what;
}

class SessionStartTest : public ModuleSessionTest,
                         public ::testing::WithParamInterface<StartCase> {};

TEST_P(SessionStartTest, WithoutAChannelSaysSoAndLeavesNoModuleLoaded) {
  const StartCase& c = GetParam();
  std::string error;
  {
    ModuleSession session(loop, db.get(), log, channel, c.where);
    ASSERT_TRUE(session.Open(std::nullopt, &error)) << error;
    // Closed only after Open has succeeded, so that the failure falls to Start.
    channel.closed = true;
    EXPECT_FALSE(session.Start(&error));
    EXPECT_EQ(error, c.text);
  }
  // The block above has destroyed the session without Stop or End being called, so its destructor
  // alone must unload the module.
  EXPECT_EQ(ModuleEngine(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Verbs, SessionStartTest,
    ::testing::Values(StartCase{"connect names its target", "tcp:127.0.0.1:5190",
                                "the module found no comm channel on tcp:127.0.0.1:5190"},
                      StartCase{"demo names none", "", "the module found no comm channel"}),
    test::ByWhat());

struct FlagsCase {
  const char* what;
  // With nullopt the session is given no flags, which differs from giving it 0.
  std::optional<std::uint32_t> given;
  std::uint16_t sent;  // the INIT frame's flags word
};

void PrintTo(const FlagsCase& c, std::ostream* out) {
  *out << c.what;
}

class SessionFlagsTest : public ModuleSessionTest,
                         public ::testing::WithParamInterface<FlagsCase> {};

TEST_P(SessionFlagsTest, GoIntoTheInitFrameOverTheRecords) {
  const FlagsCase& c = GetParam();
  std::string error;
  ModuleSession session(loop, db.get(), log, channel);
  ASSERT_TRUE(session.Open(c.given, &error)) << error;
  ASSERT_TRUE(session.Start(&error)) << error;
  const auto frames = channel.TakeFrames();
  ASSERT_EQ(frames.size(), 1u);
  ASSERT_EQ(frames[0].type, FRAME_INIT);
  const test::Bytes payload = frames[0].payload;
  ASSERT_GT(payload.size(), INIT_FLAGS_OFFSET + 1u);
  // The word travels low byte first: 0x0102 arrives as 02 01, and 0x02 | 0x01 << 8 gives 0x0102
  // again. The stored record has no zero byte, so the 0 expected when no flags are given shows
  // that its own two bytes were replaced.
  EXPECT_EQ(payload[INIT_FLAGS_OFFSET] | payload[INIT_FLAGS_OFFSET + 1] << 8, c.sent);
  session.Stop();
  session.End(NO_DRAIN);
}

INSTANTIATE_TEST_SUITE_P(Verbs, SessionFlagsTest,
                         ::testing::Values(FlagsCase{"connect gives its flags", 0x0102, 0x0102},
                                           FlagsCase{"demo gives none and the module's own go",
                                                     std::nullopt, 0}),
                         test::ByWhat());

struct DrainCase {
  const char* what;
  // NO_DRAIN here asks for an end that does not wait.
  std::uint64_t limitMs;
  std::uint64_t drainedAtMs;  // when the channel has written what waits
  bool closed;                // the channel was closed before the end
  std::uint64_t endsAtMs;     // after the end's start, on the loop's clock
};

void PrintTo(const DrainCase& c, std::ostream* out) {
  *out << c.what;
}

class SessionEndTest : public ModuleSessionTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(SessionEndTest, WaitsForTheLastBytesAtMostItsLimit) {
  const DrainCase& c = GetParam();
  std::string error;
  ModuleSession session(loop, db.get(), log, channel);
  ASSERT_TRUE(session.Open(std::nullopt, &error)) << error;
  ASSERT_TRUE(session.Start(&error)) << error;
  const std::uint64_t start = loop.Now();
  // One byte stands for output not yet written. The timer clears it at drainedAtMs on the
  // simulated clock, so the test itself spends no real time waiting.
  channel.waiting = 1;
  loop.StartTimer(c.drainedAtMs, false, [this] { channel.waiting = 0; });
  // Set after Start, which fails on a closed channel.
  channel.closed = c.closed;
  session.Stop();
  session.End(c.limitMs);
  // Exact equality holds because only the session's own wait moves the virtual clock. With a limit
  // of 2000 and the byte gone at 500 it moves by 500; with the byte gone at 5000 it stops at 2000,
  // and the timer has not fired yet.
  EXPECT_EQ(loop.Now() - start, c.endsAtMs);
  EXPECT_EQ(ModuleEngine(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Limits, SessionEndTest,
    ::testing::Values(DrainCase{"what waits leaves within the limit", 2000, 500, false, 500},
                      DrainCase{"a channel that does not drain is left at the limit", 2000, 5000,
                                false, 2000},
                      DrainCase{"a closed channel is not waited for", 2000, 500, true, 0},
                      DrainCase{"no drain asked for", NO_DRAIN, 500, false, 0}),
    test::ByWhat());

}  // namespace
}  // namespace t7::runtime
