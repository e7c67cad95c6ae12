// What the double answers, what it keeps, and how its on rules fire.
#include "testhost/host_double.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace t7::testhost {
namespace {

using Lines = std::vector<std::string>;

TEST(HostDoubleAnswers, CommManagerQueriesAsConfigured) {
  HostDouble host;
  host.config().resume = -1;
  host.config().commHandle = 0x80000001;
  host.config().kind = 20;
  host.config().speed = 28800;
  struct Case {
    std::uint32_t dest;
    std::uint32_t msg;
    std::int32_t answer;
  };
  // To destination 34, messages 7, 15, 16 and 17 return resume, commHandle, kind and speed. The
  // handle 0x80000001 keeps its bits and so comes back negative. Another message, or message 15 to
  // another destination, gets 0.
  const Case cases[] = {
      {34, 7, -1},  {34, 15, static_cast<std::int32_t>(0x80000001)},
      {34, 16, 20}, {34, 17, 28800},
      {34, 14, 0},  {0xFF01, 15, 0},
      {13, 1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(host.SendToolMessage(1, c.dest, c.msg, nullptr, 0, nullptr), c.answer)
        << c.dest << " " << c.msg;
  }
}

TEST(HostDoubleAnswers, DefaultsAreThoseOfAFreshScript) {
  HostDouble host;
  EXPECT_EQ(host.SendToolMessage(1, 34, 15, nullptr, 0, nullptr), 1);
  EXPECT_EQ(host.SendToolMessage(1, 34, 7, nullptr, 0, nullptr), 0);
  EXPECT_EQ(host.Write_Comm(1, nullptr, 0), 1u);
  EXPECT_EQ(host.GetTickCount(), 0u);
  // The cell goes in as the buffer's capacity. With no record configured it must come back
  // unchanged, beside a null result.
  std::uint32_t cell = 8;
  std::uint8_t buffer[8] = {};
  EXPECT_EQ(host.IDB_Get(1, 0x14000006, buffer, &cell, 0), nullptr);
  EXPECT_EQ(cell, 8u);
}

TEST(HostDoubleAnswers, WriteAndTimeAsConfigured) {
  HostDouble host;
  host.config().writeOk = false;
  // A value above the signed range shows that the time comes back as the same unsigned number.
  host.config().time = 0xFFFFFFF0;
  EXPECT_EQ(host.Write_Comm(1, nullptr, 0), 0u);
  EXPECT_EQ(host.GetTickCount(), 0xFFFFFFF0u);
}

TEST(HostDoubleAnswers, DatabaseCopiesAtMostTheCapacityAndReportsTheFullLength) {
  HostDouble host;
  host.config().db = std::vector<std::uint8_t>{1, 2, 3, 4, 5};
  std::uint8_t buffer[8] = {};
  // The capacity is 3 and the record 5 bytes long, so three bytes are copied and the cell turns
  // from 3 into 5. A caller sees the cut by the cell exceeding its capacity. The fourth buffer
  // byte, still 0, shows that nothing was written past it.
  std::uint32_t cell = 3;
  EXPECT_EQ(host.IDB_Get(1, 0x14000006, buffer, &cell, 0), buffer);
  EXPECT_EQ(cell, 5u);
  EXPECT_EQ(std::vector<std::uint8_t>(buffer, buffer + 4), (std::vector<std::uint8_t>{1, 2, 3, 0}));
  cell = 8;
  EXPECT_EQ(host.IDB_Get(1, 0x14000007, buffer, &cell, 0), nullptr) << "another record";
  EXPECT_EQ(cell, 8u);
}

TEST(HostDoubleAnswers, TheNthRegistrationFails) {
  HostDouble host;
  // The setting picks out one call by its count: the second is refused, the third succeeds again.
  // A refused registration is not kept, hence 2 entries after three calls. Setting 0 refuses none.
  host.config().registerFail = 2;
  EXPECT_EQ(host.RegisterHandler(2, 35, nullptr, 0, 0), 1);
  EXPECT_EQ(host.RegisterHandler(1, 35, nullptr, 0, 0), 0);
  EXPECT_EQ(host.RegisterHandler(1, 0xFF01, nullptr, 0, 0), 1);
  EXPECT_EQ(host.registrations().size(), 2u);
  host.config().registerFail = 0;
  EXPECT_EQ(host.RegisterHandler(1, 35, nullptr, 0, 0), 1);
}

TEST(HostDoubleAnswers, TheNthAllocationAndTheNthWriteFail) {
  HostDouble host;
  // Allocations and writes are counted apart. Although they alternate here, the second allocation
  // and the third write fail, and the calls after them succeed.
  host.config().allocFail = 2;
  host.config().writeFail = 3;
  std::vector<bool> allocated;
  std::vector<std::uint32_t> written;
  for (int i = 0; i < 4; ++i) {
    void* block = host.TaggedAlloc("t7n001", 8, 0);
    allocated.push_back(block != nullptr);
    host.TaggedFree("x", block);
    written.push_back(host.Write_Comm(1, nullptr, 0));
  }
  EXPECT_EQ(allocated, (std::vector<bool>{true, false, true, true}));
  EXPECT_EQ(written, (std::vector<std::uint32_t>{1, 1, 0, 1}));
}

TEST(HostDoubleBlocks, ReuseModeHandsTheBlockFreedLastToTheNextAllocationThatFits) {
  HostDouble host;
  host.config().reuseFreed = true;
  void* first = host.TaggedAlloc("t7n001", 40, 0);
  void* second = host.TaggedAlloc("t7n001", 40, 0);
  // The order of the frees matters: second is freed last, so it is the one handed out first. The
  // 41-byte request in between must neither take it nor use it up, as the block holds 40 bytes.
  host.TaggedFree("x", first);
  host.TaggedFree("x", second);
  void* big = host.TaggedAlloc("t7n001", 41, 0);  // does not fit: a new block
  EXPECT_NE(big, second);
  void* again = host.TaggedAlloc("t7n001", 12, 0);
  EXPECT_EQ(again, second);
  EXPECT_EQ(static_cast<unsigned char*>(again)[0], 0);
  EXPECT_NE(host.TaggedAlloc("t7n001", 12, 0), second);  // handed out once
  // The three live blocks are big, the reused second and the last 12-byte one.
  EXPECT_EQ(host.LiveBlocks(), 3u);
}

TEST(HostDoubleCalls, TheActionRunsInsideTheNthHostCallOnce) {
  HostDouble host;
  const HostCallback callback = host.NamedCallback("cb");
  std::vector<std::string> seen;
  host.On("DiagString", [&] { seen.push_back("rule"); });
  // The action runs in the second host call, after that call's line is recorded. The rule is
  // already spent by the first call, so it is not seen again.
  host.OnCall(2, [&] {
    seen.push_back("action after " + host.lines().back());
    host.GetTickCount();  // counted, and no second run
  });
  host.DiagString(1, "one");
  callback();  // the module calling a host callback is no host call
  host.DiagString(1, "two");
  host.DiagString(1, "three");
  EXPECT_EQ(seen, (std::vector<std::string>{"rule", "action after DiagString 1 \"two\""}));
  // Three DiagString calls and the GetTickCount made inside the action; the callback is not
  // counted.
  EXPECT_EQ(host.HostCalls(), 4u);
}

// Does nothing, as the test needs just a function to pass. It is not added to the name table, yet
// its 3000 ms timer is reported as OnTick.
void T7_CALL Tick(HostWord, HostWord) {}

TEST(HostDoubleTimers, IdsCountUpAndAreNeverReused) {
  HostDouble host;
  EXPECT_EQ(host.CreateTimerEvent(1, 3000, 0, &Tick), 1u);
  EXPECT_EQ(host.CreateTimerEvent(1, 40000, 0, &Tick), 2u);
  host.DeleteTimerEvent(2);
  host.DeleteTimerEvent(1);
  EXPECT_TRUE(host.timers().empty());
  // Both earlier timers are gone, yet the id goes on to 3, so an id kept from a deleted timer
  // cannot mean a new one.
  EXPECT_EQ(host.CreateTimerEvent(1, 3000, 0, &Tick), 3u);
  EXPECT_EQ(host.LeakReport(), "timer 3 (OnTick) not deleted; ");
}

// Timer callbacks are plain functions and cannot capture a test's locals, so the counts are global
// and the test sets them to 0 before use.
int ticks = 0;
int frames = 0;
void T7_CALL CountTick(HostWord, HostWord) {
  ++ticks;
}
void T7_CALL CountFrame(HostWord, HostWord) {
  ++frames;
}

TEST(HostDoubleTimers, FiresTheNewestLiveTimerOfTheName) {
  HostDouble host;
  ticks = frames = 0;
  host.names().Add(&CountFrame, "OnFrameTimer");  // named by the table, whatever its period
  EXPECT_FALSE(host.FireTimer("OnTick"));
  host.CreateTimerEvent(1, 3000, 0, &CountTick);
  host.CreateTimerEvent(1, 7, 0, &CountFrame);
  EXPECT_TRUE(host.FireTimer("OnTick"));
  EXPECT_TRUE(host.FireTimer("OnFrameTimer"));
  EXPECT_EQ(ticks, 1);
  EXPECT_EQ(frames, 1);
  // Id 1 is the tick timer, created first. With it deleted, FireTimer finds no live timer of that
  // name and returns false, as it did before any was created.
  host.DeleteTimerEvent(1);
  EXPECT_FALSE(host.FireTimer("OnTick"));
}

TEST(HostDoubleBlocks, CountsLiveBlocksByAllocationTag) {
  HostDouble host;
  void* a = host.TaggedAlloc("t7n001", 40, 0);
  // A request for 0 bytes still gives a block of its own, with an address different from the
  // others and counted as live.
  void* b = host.TaggedAlloc("t7n001", 0, 0);
  void* c = host.TaggedAlloc("other", 8, 0);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(host.LiveBlocks("t7n001"), 2u);
  EXPECT_EQ(host.TaggedFree("RemoveFromQueue", a), 1);
  EXPECT_EQ(host.LiveBlocks("t7n001"), 1u);
  // Blocks are grouped by the tag given at allocation, not the one given at the free. The tag
  // "other" stands first although its block was allocated last.
  EXPECT_EQ(host.LeakReport(),
            "1 live block(s) tagged \"other\"; 1 live block(s) tagged \"t7n001\"; ");
  host.TaggedFree("RemoveFromQueue", b);
  host.TaggedFree("RemoveFromQueue", c);
  EXPECT_EQ(host.LeakReport(), "");
}

TEST(HostDoubleBlocks, FailedAllocationAndBadFrees) {
  HostDouble host;
  host.config().allocOk = false;
  EXPECT_EQ(host.TaggedAlloc("t7n001", 40, 0), nullptr);
  EXPECT_EQ(host.LiveBlocks(), 0u);
  int local = 0;
  EXPECT_EQ(host.TaggedFree("RemoveFromQueue", &local), 0);
  host.config().allocOk = true;
  void* block = host.TaggedAlloc("t7n001", 4, 0);
  host.TaggedFree("x", block);
  // The first free of the block is good, so the two bad ones are the address of a local and this
  // repeat.
  host.TaggedFree("x", block);  // twice
  EXPECT_EQ(host.BadFrees(), 2u);
  EXPECT_EQ(host.LeakReport(), "2 free(s) of unknown blocks; ");
  // Refused calls are recorded too: the failed allocation and both bad frees have their lines.
  EXPECT_EQ(host.TakeLines(),
            (Lines{"TaggedAlloc \"t7n001\"", "TaggedFree \"RemoveFromQueue\"",
                   "TaggedAlloc \"t7n001\"", "TaggedFree \"x\"", "TaggedFree \"x\""}));
}

TEST(HostDoublePosts, QueuedOldestFirstWithAtLeastFourArguments) {
  HostDouble host;
  const HostWord one[] = {11};
  const HostWord five[] = {1, 2, 3, 4, 5};
  host.PostToolMessage(1, 35, 13, 1, one);
  host.PostToolMessage(1, 35, 14, 5, five);
  auto first = host.TakePosted();
  auto second = host.TakePosted();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->msg, 13u);
  // A post of one argument is filled up with zeros to four, while the one of five below keeps its
  // length.
  EXPECT_EQ(first->args, (std::vector<HostWord>{11, 0, 0, 0}));
  EXPECT_EQ(second->args, (std::vector<HostWord>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(host.TakePosted());
}

TEST(HostDoubleCallbacks, OnePointerPerNameForTheDoublesLife) {
  HostDouble host;
  const HostCallback a = host.NamedCallback("a");
  EXPECT_EQ(host.NamedCallback("a"), a);
  EXPECT_NE(host.NamedCallback("b"), a);
  // The names a and b plus the 254 made here come to 256, which uses up the pool. The next new
  // name gets null, while a known name still gives its old pointer.
  for (int i = 2; i < 256; ++i) ASSERT_NE(host.NamedCallback("n" + std::to_string(i)), nullptr);
  EXPECT_EQ(host.NamedCallback("one too many"), nullptr);
  EXPECT_EQ(host.NamedCallback("a"), a);
}

// Doubles alive side by side share the pool: each function records in the double that named it,
// and a double's functions are free again when it ends.
TEST(HostDoubleCallbacks, EachFunctionReachesTheDoubleThatNamedIt) {
  HostDouble first;
  const HostCallback a = first.NamedCallback("a");
  {
    HostDouble second;
    const HostCallback b = second.NamedCallback("b");
    EXPECT_NE(a, b);
    // Called while the second double is alive, yet the line must land in the first, which named
    // the function.
    a();
    b();
    EXPECT_EQ(first.TakeLines(), Lines{"Callback a"});
    EXPECT_EQ(second.TakeLines(), Lines{"Callback b"});
    EXPECT_EQ(first.CallbackNameOf(FunctionAddress(b)), nullptr);
  }
  HostDouble third;
  // Starts at 1 because the first double still holds one function. The rest fit only if the second
  // double gave back its own when it ended.
  for (std::size_t i = 1; i < CALLBACK_POOL_SIZE; ++i) {
    ASSERT_NE(third.NamedCallback("n" + std::to_string(i)), nullptr) << i;
  }
  EXPECT_EQ(third.NamedCallback("one too many"), nullptr);
  a();
  EXPECT_EQ(first.TakeLines(), Lines{"Callback a"});
  EXPECT_EQ(third.TakeLines(), Lines{});
}

// The rules: after the line of the triggering call, inside it; each once; in the order added.
TEST(HostDoubleRules, FireInOrderOnceEachInsideTheCall) {
  HostDouble host;
  host.On("DiagString 1", [&] { host.Emit("first"); });
  host.On("Diag", [&] { host.Emit("second"); });
  host.On("DiagString 1 \"b", [&] { host.Emit("third"); });
  host.DiagString(1, "a");
  host.DiagString(1, "b");
  host.DiagString(1, "c");
  // The first call matches the first two rules and spends them. The second call matches the third
  // rule, whose prefix includes the text's first letter, and the last call finds no rule left.
  EXPECT_EQ(host.TakeLines(), (Lines{"DiagString 1 \"a\"", "first", "second", "DiagString 1 \"b\"",
                                     "third", "DiagString 1 \"c\""}));
}

TEST(HostDoubleRules, PrefixIsPlainTextSoCb1MatchesCb10) {
  HostDouble host;
  const HostCallback cb10 = host.NamedCallback("cb10");
  // The prefix is compared as bare text, without looking for the end of the name, so a rule meant
  // for one callback also takes longer names that begin alike.
  host.On("Callback cb1", [&] { host.Emit("fired"); });
  cb10();
  EXPECT_EQ(host.TakeLines(), (Lines{"Callback cb10", "fired"}));
}

TEST(HostDoubleRules, HiddenOperationsStillMatch) {
  HostDouble host;
  host.Hide("GetTickCount");
  // Hiding drops the line of GetTickCount but not the matching, so the nested call, which is not
  // hidden, leaves the one line seen.
  host.On("GetTickCount", [&] { host.DiagString(1, "nested"); });
  host.GetTickCount();
  EXPECT_EQ(host.TakeLines(), (Lines{"DiagString 1 \"nested\""}));
}

TEST(HostDoubleRules, AnEventThatRetriggersItsOwnRuleEnds) {
  HostDouble host;
  int runs = 0;
  // The rule has to count as spent before its action runs; otherwise the call inside would fire it
  // again without end.
  host.On("DiagString", [&] {
    ++runs;
    host.DiagString(1, "again");
  });
  host.DiagString(1, "once");
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(host.TakeLines(), (Lines{"DiagString 1 \"once\"", "DiagString 1 \"again\""}));
}

TEST(HostDoubleRules, NestingIsBounded) {
  HostDouble host;
  int runs = 0;
  // Five rules more than the bound allows to nest. The bound puts those off instead of dropping
  // them, so the count must still reach the number of rules.
  for (std::size_t i = 0; i < MAX_RULE_NESTING + 5; ++i) {
    host.On("DiagString", [&] {
      ++runs;
      host.DiagString(1, "x");
    });
  }
  host.DiagString(1, "x");
  // Each rule fires from inside the previous one until the nesting bound; the outer calls then
  // fire the rest one after another.
  EXPECT_EQ(runs, static_cast<int>(MAX_RULE_NESTING + 5));
}

TEST(HostDoubleRules, MutedCallsRecordNothingAndFireNothing) {
  HostDouble host;
  bool fired = false;
  host.On("DiagString", [&] { fired = true; });
  host.SetMuted(true);
  host.DiagString(1, "x");
  host.SetMuted(false);
  // Checked after the sound is back on, so a muted call is not made up for later either.
  EXPECT_FALSE(fired);
  EXPECT_TRUE(host.TakeLines().empty());
}

}  // namespace
}  // namespace t7::testhost
