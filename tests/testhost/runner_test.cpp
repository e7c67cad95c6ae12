// The runner's events, results, rules and checks, against a fake module whose host calls are
// fixed (fake_module.h), so that each expectation here follows from the script language alone.
#include "testhost/runner.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fake_module.h"

namespace t7::testhost {
namespace {

using fake::FakeModule;

// The streams are kept apart because they carry different things: traces and mismatch reports go
// to out, parse errors to err.
struct Outcome {
  bool passed;
  std::string out;
  std::string err;
};

// The name s.t7s given to the runner is the prefix that the expected reports below begin with.
Outcome Perform(ScriptMode mode, const std::string& text,
                const ModuleEntryPoints& module = FakeModule()) {
  std::ostringstream out;
  std::ostringstream err;
  const bool passed = RunScriptText(module, mode, "s.t7s", text, out, err);
  return {passed, out.str(), err.str()};
}

// Uses EXPECT and not ASSERT because an ASSERT macro returns without a value and so needs a void
// function. A failed run is recorded with its error text, and the partial trace still goes to the
// caller's comparison.
std::string Trace(const std::string& text, const ModuleEntryPoints& module = FakeModule()) {
  const Outcome outcome = Perform(ScriptMode::kTrace, text, module);
  EXPECT_TRUE(outcome.passed) << outcome.err;
  return outcome.out;
}

// The fake module's msg 21 puts its first argument in the cell and returns the second, so both
// signs show directly. msg 20 leaves the cell alone, which prints as a dash and not as 0. notify
// 0x10009 gives 65545, so the value is not cut to 16 bits. end has no cell, and its line has only
// ret.
TEST(RunnerEvents, ResultLinesPrintSignedValuesAndAnUntouchedCellAsDash) {
  EXPECT_EQ(Trace("init\nmsg 21 -5 -2147483648\nmsg 20\nnotify 0x10009\n"
                  "atom 1 hex:4142 word6=-1\nend\n"),
            "init\n"
            "> RegisterHandler 2 35 ToolAtomHandler\n"
            "> RegisterHandler 1 35 ToolMsgHandler\n"
            "> RegisterHandler 1 65281 ToolNotifyHandler\n"
            "> = ret 0\n"
            "msg 21 -5 -2147483648\n"
            "> = cell -5 ret -2147483648\n"
            "msg 20\n"
            "> DiagString 1 \"one\"\n"
            "> DiagString 1 \"two\"\n"
            "> = cell - ret 0\n"
            "notify 0x10009\n"
            "> = cell 65545 ret 0\n"
            "atom 1 hex:4142 word6=-1\n"
            "> DiagString 1 \"AB\"\n"
            "> = cell 2 ret -1\n"
            "end\n"
            "> = ret 1\n");
}

// With len=2 only AB of the three bytes is used. Without data or len the length is 0, the text is
// empty and word6, returned as ret, is 0.
TEST(RunnerEvents, AtomRecordAndLengthDefaults) {
  EXPECT_EQ(Trace("atom 1 hex:414243 len=2\natom 1\n"),
            "atom 1 hex:414243 len=2\n> DiagString 1 \"AB\"\n> = cell 2 ret 0\n"
            "atom 1\n> DiagString 1 \"\"\n> = cell 0 ret 0\n");
}

// msg 24 is given two bytes and a length of 4, and the write shows 41420000: the missing bytes
// read as zeros. msg 23 posts the callback, and a later post still finds it under the name a. The
// second post meets an empty queue and prints nothing, not even a result line.
TEST(RunnerEvents, BlocksArePaddedWithZerosAndCallbacksKeepTheirPointer) {
  EXPECT_EQ(Trace("msg 24 7 hex:4142 4\nmsg 22 cb:a\nmsg 23 cb:a\npost\npost\n"),
            "msg 24 7 hex:4142 4\n> Write_Comm 7 hex:41420000\n> = cell - ret 0\n"
            "msg 22 cb:a\n> Callback a\n> Callback a\n> = cell - ret 0\n"
            "msg 23 cb:a\n> PostToolMessage 1 35 13 cb:a\n> = cell - ret 0\n"
            "post\n> Callback a\n> = cell - ret 0\n"
            "post\n");
}

// The same four events run before msg 25 installs the callbacks, while they are installed, and
// after msg 26 removes them. A missing target gives a line starting with "!" and no result. For
// count=0x10003 the result is the full 65539, while the diagnostic line shows three bytes, the
// given one and two zeros. The fatal text is logged up to its NUL, as "x".
TEST(RunnerEvents, CallbacksAndTimersOnlyWhileInstalled) {
  EXPECT_EQ(Trace("comm hex:01\ntick\nframetimer\nfatal \"x\"\n"
                  "msg 25\ncomm hex:0102\ncomm hex:01 count=0x10003\ntick\nframetimer\n"
                  "fatal \"x\\x00y\"\nmsg 26\ncomm hex:01\ntick\nframetimer\nfatal \"x\"\n"),
            "comm hex:01\n> ! no comm callback\n"
            "tick\n> ! no OnTick timer\n"
            "frametimer\n> ! no OnFrameTimer timer\n"
            "fatal \"x\"\n> ! no fatal callback\n"
            "msg 25\n> SetCommDataCallback OnCommData\n> SetFatalErrorCallback OnFatalError\n"
            "> CreateTimerEvent 1 3000 0 OnTick\n> CreateTimerEvent 1 40000 0 OnFrameTimer\n"
            "> = cell - ret 0\n"
            "comm hex:0102\n> DiagEvent 1 hex:0102\n> = ret 2\n"
            "comm hex:01 count=0x10003\n> DiagEvent 1 hex:010000\n> = ret 65539\n"
            "tick\n> DiagString 1 \"tick\"\n"
            "frametimer\n> DiagString 1 \"frame\"\n"
            "fatal \"x\\x00y\"\n> DiagString 18 \"x\"\n> = ret 5\n"
            "msg 26\n> SetCommDataCallback none\n> SetFatalErrorCallback none\n"
            "> DeleteTimerEvent 1\n> DeleteTimerEvent 2\n> = cell - ret 0\n"
            "comm hex:01\n> ! no comm callback\n"
            "tick\n> ! no OnTick timer\n"
            "frametimer\n> ! no OnFrameTimer timer\n"
            "fatal \"x\"\n> ! no fatal callback\n");
}

// Without a table of names, the timer of period 3000 has to be labelled OnTick from its period
// alone. The two traces must be equal, so tick must also find that timer in both cases.
TEST(RunnerEvents, AHostThatCannotLearnTheCallbacksNamesTimersByPeriod) {
  const std::string script = "msg 25\ntick\n";
  EXPECT_EQ(Trace(script, fake::FakeModuleWithoutNames()), Trace(script));
}

// The second set ctx comes after init, and the next msg 28 already shows 5, so the value must not
// be copied at start-up. It prints unsigned, 0xFFFFFFFF as 4294967295. The format and its argument
// stay separate in the line: 171 is not put into x%X.
TEST(RunnerEvents, CtxIsReadAtTheTimeOfTheCall) {
  EXPECT_EQ(Trace("set ctx 0xFFFFFFFF\nhide RegisterHandler\ninit\nmsg 28\nset ctx 5\nmsg 28\n"),
            "set ctx 0xFFFFFFFF\nhide RegisterHandler\ninit\n> = ret 0\n"
            "msg 28\n> DiagFormat 2 4294967295 \"x%X\" 171\n> = cell - ret 0\n"
            "set ctx 5\nmsg 28\n> DiagFormat 2 5 \"x%X\" 171\n> = cell - ret 0\n");
}

// Each init makes three registrations, so the fourth is the first one of the second init, which
// returns -1. The count is not restarted by init; if it were, a fourth registration would not come
// and no init would fail.
TEST(RunnerEvents, RegistrationsCountFromTheScriptsStart) {
  EXPECT_EQ(Trace("set register-fail 4\nhide RegisterHandler\ninit\ninit\ninit\n"),
            "set register-fail 4\nhide RegisterHandler\n"
            "init\n> = ret 0\ninit\n> = ret -1\ninit\n> = ret 0\n");
}

// Both prefixes match the line for "one", and their events run in script order before the module
// goes on to "two". The second rule's prefix also fits "two", and both fit the second msg 20, yet
// nothing more runs: a rule is used up by its first match.
TEST(RunnerRules, NestedEventsLinesFollowTheTriggeringLineResultIncluded) {
  EXPECT_EQ(Trace("on DiagString 1 \"one\" do msg 21 3 4\n"
                  "on DiagString 1 do notify 9\n"
                  "msg 20\nmsg 20\n"),
            "on DiagString 1 \"one\" do msg 21 3 4\n"
            "on DiagString 1 do notify 9\n"
            "msg 20\n"
            "> DiagString 1 \"one\"\n> = cell 3 ret 4\n> = cell 9 ret 0\n"
            "> DiagString 1 \"two\"\n> = cell - ret 0\n"
            "msg 20\n"
            "> DiagString 1 \"one\"\n> DiagString 1 \"two\"\n> = cell - ret 0\n");
}

// The nested msg 20 prints "one" again, which matches the rule a second time. The rule must
// therefore count as spent before its event is performed, or the nesting would have no end.
TEST(RunnerRules, AnEventThatRetriggersItsRuleRunsOnce) {
  EXPECT_EQ(Trace("on DiagString 1 \"one\" do msg 20\nmsg 20\n"),
            "on DiagString 1 \"one\" do msg 20\nmsg 20\n"
            "> DiagString 1 \"one\"\n"
            "> DiagString 1 \"one\"\n> DiagString 1 \"two\"\n> = cell - ret 0\n"
            "> DiagString 1 \"two\"\n> = cell - ret 0\n");
}

// Hiding affects only what is printed; rules are still matched against the hidden line. The first
// result line belongs to the nested msg 24 and the second to msg 20.
TEST(RunnerRules, HiddenOperationsStillTriggerRules) {
  EXPECT_EQ(Trace("hide DiagString\non DiagString 1 \"two\" do msg 24 1 hex:ff 1\nmsg 20\n"),
            "hide DiagString\non DiagString 1 \"two\" do msg 24 1 hex:ff 1\nmsg 20\n"
            "> Write_Comm 1 hex:ff\n> = cell - ret 0\n> = cell - ret 0\n");
}

// The queue holds a and b. Delivering a starts the nested post, which delivers b, whose rule posts
// c; the nested post then delivers c before it ends. The four results belong, in order, to the msg
// 23 that posts c, the delivery of b, the delivery of c and last the delivery of a, which was open
// all along.
TEST(RunnerRules, ANestedPostSeesOnlyWhatIsLeftAndPostsMeanwhileAreDelivered) {
  EXPECT_EQ(Trace("hide PostToolMessage\nmsg 23 cb:a\nmsg 23 cb:b\n"
                  "on Callback a do post\non Callback b do msg 23 cb:c\npost\n"),
            "hide PostToolMessage\nmsg 23 cb:a\n> = cell - ret 0\nmsg 23 cb:b\n> = cell - ret 0\n"
            "on Callback a do post\non Callback b do msg 23 cb:c\npost\n"
            "> Callback a\n"
            "> Callback b\n> = cell - ret 0\n"  // nested: b, which posts c
            "> = cell - ret 0\n"
            "> Callback c\n> = cell - ret 0\n"  // nested post took b; c was posted meanwhile
            "> = cell - ret 0\n");
}

// Scripts are checked by their expectations; each mismatch names the file, the line, the
// expected and the actual line.
TEST(RunnerChecks, MismatchReports) {
  // A script that must fail, with the complete report it must give.
  struct Case {
    const char* script;
    const char* report;
  };
  // A mismatch is reported at the line of the expectation. When the event prints more than was
  // expected, the last expectation's line is used and only the first surplus line is named.
  // Expectations after a directive, or before the first event, have no lines to be compared with
  // and get a reason in brackets instead.
  const Case cases[] = {
      {"msg 20\n> DiagString 1 \"one\"\n> DiagString 1 \"TWO\"\n> = cell - ret 0\n",
       "s.t7s:3: expected: > DiagString 1 \"TWO\"\n"
       "s.t7s:3: actual:   > DiagString 1 \"two\"\n"},
      {"msg 21 1 2\n> = cell 1 ret 2\n> DiagString 1 \"more\"\n",
       "s.t7s:3: expected: > DiagString 1 \"more\"\n"
       "s.t7s:3: actual:   (no more lines)\n"},
      {"msg 20\n> DiagString 1 \"one\"\n",
       "s.t7s:2: expected: (no more lines)\n"
       "s.t7s:2: actual:   > DiagString 1 \"two\"\n"},
      {"set comm 2\n> = ret 0\n",
       "s.t7s:2: expected: > = ret 0\n"
       "s.t7s:2: actual:   (nothing: a directive prints no lines)\n"},
      {"> = ret 0\ninit\n",
       "s.t7s:1: expected: > = ret 0\n"
       "s.t7s:1: actual:   (nothing: no event before this line)\n"},
      {"hide DiagString\nmsg 20\n> DiagString 1 \"one\"\n",
       "s.t7s:3: expected: > DiagString 1 \"one\"\n"
       "s.t7s:3: actual:   > = cell - ret 0\n"},
  };
  for (const Case& c : cases) {
    const Outcome outcome = Perform(ScriptMode::kRun, c.script);
    EXPECT_FALSE(outcome.passed) << c.script;
    // The whole output is compared, so a second report for the same event would fail the test too.
    EXPECT_EQ(outcome.out, c.report) << c.script;
  }
}

TEST(RunnerChecks, EventsWithoutExpectationsAreNotCheckedAndEachEventIsChecked) {
  const Outcome outcome = Perform(ScriptMode::kRun,
                                  "msg 20\nmsg 21 1 1\n> = cell 2 ret 1\nmsg 21 3 3\n"
                                  "> = cell 3 ret 3\nmsg 21 4 4\n> = cell 0 ret 4\n");
  EXPECT_FALSE(outcome.passed);
  EXPECT_EQ(outcome.out,
            "s.t7s:3: expected: > = cell 2 ret 1\ns.t7s:3: actual:   > = cell 1 ret 1\n"
            "s.t7s:7: expected: > = cell 0 ret 4\ns.t7s:7: actual:   > = cell 4 ret 4\n");
}

// A trace is itself a script: the expectations written into it are those of the run that made it,
// so running it again has to pass.
TEST(RunnerChecks, TraceDropsCommentsAndExpectationsAndItsOutputPasses) {
  const std::string script =
      "# a comment\n\n  set   write   fail\ninit\n> stale expectation\non Callback a do "
      "msg  20\nmsg 22 cb:a\nmsg 21 -1 0\n";
  const std::string traced = Trace(script);
  EXPECT_EQ(traced.find("comment"), std::string::npos);
  EXPECT_EQ(traced.find("stale"), std::string::npos);
  // rfind with position 0 can match only at the start, so this is a starts-with test. It also
  // shows that the runs of blanks in set write fail were reduced to single ones.
  EXPECT_EQ(traced.rfind("set write fail\ninit\n", 0), 0u);
  const Outcome rerun = Perform(ScriptMode::kRun, traced);
  EXPECT_TRUE(rerun.passed) << rerun.out;
  // A passing run of one text writes nothing; the line with the totals comes from RunScriptFiles.
  EXPECT_EQ(rerun.out, "");
}

TEST(RunnerChecks, ParseErrorsNameFileAndLineAndNothingRuns) {
  const Outcome outcome = Perform(ScriptMode::kTrace, "init\nmsg x\n");
  EXPECT_FALSE(outcome.passed);
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err,
            "s.t7s:2: expected a message number (an unsigned 32-bit integer), "
            "found \"x\"\n");
}

// Gives each test a directory of its own under the system's temporary one, created on the first
// Write and removed afterwards.
class ScriptFiles : public ::testing::Test {
 protected:
  // gtest calls this after a failed assertion too. If nothing was written the directory does not
  // exist, which remove_all does not treat as an error.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Returns the full path, which the tests give to the runner and then look for in its output,
  // since reports start with the name as given.
  std::string Write(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(dir_);
    const std::string path = (dir_ / name).string();
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the runner opens the file.
    std::ofstream(path) << text;
    return path;
  }
  // gtest constructs a new fixture object for each test while that test is current, so
  // current_test_info() is set here and its name keeps the directories of different tests apart.
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() /
      ("t7-testhost-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
};

// msg 25 in the first file installs a timer, and the second file passes only if tick finds none,
// so nothing may carry over between files. The two failures are the file with a wrong expectation,
// reported on out, and the one that does not parse, reported on err.
TEST_F(ScriptFiles, ClosingLineCountsFilesAndEachFileGetsAFreshModule) {
  const std::string first = Write("first.t7s", "msg 25\nmsg 27\n");
  const std::string second = Write("second.t7s", "tick\n> ! no OnTick timer\n");
  const std::string failing = Write("failing.t7s", "tick\n> DiagString 1 \"tick\"\n");
  const std::string broken = Write("broken.t7s", "tock\n");
  std::ostringstream out;
  std::ostringstream err;
  const ScriptTotals totals =
      RunScriptFiles(FakeModule(), ScriptMode::kRun, {first, second, failing, broken}, out, err);
  EXPECT_EQ(totals.passed, 2);
  EXPECT_EQ(totals.failed, 2);
  EXPECT_EQ(ScriptExitStatus(totals), SCRIPT_EXIT_FAILED);
  EXPECT_EQ(out.str(), failing + ":2: expected: > DiagString 1 \"tick\"\n" + failing +
                           ":2: actual:   > ! no OnTick timer\n2 passed, 2 failed\n");
  EXPECT_EQ(err.str().rfind(broken + ":1: expected a directive", 0), 0u) << err.str();
}

// Writing the good file first creates the directory, so only the file itself is missing. It counts
// as unreadable and also as failed in the closing line, and the exit status reports the unreadable
// file in preference to a plain failure.
TEST_F(ScriptFiles, AnUnreadableFileIsReportedAndTheRunGoesOn) {
  const std::string good = Write("good.t7s", "init\n");
  const std::string missing = (dir_ / "missing.t7s").string();
  std::ostringstream out;
  std::ostringstream err;
  const ScriptTotals totals =
      RunScriptFiles(FakeModule(), ScriptMode::kRun, {missing, good}, out, err);
  EXPECT_EQ(totals.unreadable, 1);
  EXPECT_EQ(ScriptExitStatus(totals), SCRIPT_EXIT_UNREADABLE);
  EXPECT_EQ(out.str(), "1 passed, 1 failed\n");
  EXPECT_EQ(err.str(), "cannot read " + missing + ": No such file or directory (check the path)\n");
}

// The heading starts with #, a comment in the script language, so the joined output can still be
// read as a script. No closing line with totals follows in trace mode.
TEST_F(ScriptFiles, TraceOfSeveralFilesHeadsEachWithItsName) {
  const std::string a = Write("a.t7s", "notify 1\n");
  const std::string b = Write("b.t7s", "notify 2\n");
  std::ostringstream out;
  std::ostringstream err;
  const ScriptTotals totals = RunScriptFiles(FakeModule(), ScriptMode::kTrace, {a, b}, out, err);
  EXPECT_EQ(ScriptExitStatus(totals), SCRIPT_EXIT_PASSED);
  EXPECT_EQ(out.str(),
            "# " + a + "\nnotify 1\n> = cell 1 ret 0\n# " + b + "\nnotify 2\n> = cell 2 ret 0\n");
}

}  // namespace
}  // namespace t7::testhost
