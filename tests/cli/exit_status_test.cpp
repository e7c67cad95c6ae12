// Exit statuses of every verb, as one table: 0 done, 1 the job failed, 2 a wrong command line,
// 128+N stopped by signal N, except for serve's clean stop on SIGTERM (0: every link drained);
// and the one line that a stopped verb leaves.
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "cli_fixture.h"

namespace t7::test {
namespace {

// Runs the t7 program with one command line per table row and compares its exit status and a part
// of its text with what the row expects. Rows of the first table end by themselves: CaseArgs turns
// their placeholders into paths in a fresh folder that WriteScripts has filled, and RunT7 hands
// back status and output together. Rows of the second table are still at work when a signal comes,
// so the process must first be seen running for SETTLE_MS, is then signalled, and is waited for
// before its text is judged. Two single tests check what a row cannot hold: the closing count of a
// script run and the demo's summary on standard output.
constexpr int SETTLE_MS = 300;

// One run that ends by itself. The arguments leave out the program's name, so an empty list, as in
// the "no verb" row, is t7 with nothing after it.
struct StatusCase {
  const char* what;
  std::vector<std::string> args;
  int status;
  std::string message;  // a part of standard error (or output, for --version)
};

// Scripts for `t7 script`: one that passes, one that fails, one that does not parse.
void WriteScripts(const TempDir& dir) {
  // The expected cell is the one point in which this script and the failing one differ: cell 0
  // passes and cell 1 does not. Both parse, so the failing one is a failed expectation and not a
  // syntax error.
  std::ofstream(dir.File("pass.t7s")) << "notify 4\n> = cell 0 ret 0\n";
  std::ofstream(dir.File("fail.t7s")) << "notify 4\n> = cell 1 ret 0\n";
  // The number after notify is left out, which is enough to keep the file from parsing. A run
  // counts it as a failed file, and a trace ends with EXIT_FAILED and names it.
  std::ofstream(dir.File("broken.t7s")) << "notify\n";
}

// Args with DB (a database file that is not there) and DIR/NAME (a file of the case's folder).
std::vector<std::string> CaseArgs(const std::vector<std::string>& args, const TempDir& dir) {
  std::vector<std::string> out;
  for (const std::string& arg : args) {
    // Matched as a whole word, so an argument that merely contains DB goes through unchanged.
    if (arg == "DB") {
      // Nothing in this suite creates t7.db, and the folder is new for each case, so a row with DB
      // meets a path where no database is.
      out.push_back(dir.File("t7.db"));
    } else if (arg.rfind("DIR/", 0) == 0) {
      // Drops the four characters of the prefix: DIR/pass.t7s becomes pass.t7s in the case's
      // folder. The file need not exist, and the rows for a missing file rely on that:
      // DIR/missing.t7s goes the same way, though WriteScripts makes no such file.
      out.push_back(dir.File(arg.substr(4)));
    } else {
      out.push_back(arg);
    }
  }
  return out;
}

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, IsTheOneOfItsKind) {
  const StatusCase& c = GetParam();
  TempDir dir;
  // Written for each row, also those that run no script, so that a row may name any of the three
  // files without a setup of its own.
  WriteScripts(dir);
  const RunResult run = RunT7(CaseArgs(c.args, dir));
  EXPECT_EQ(run.status, c.status) << run.err;
  // Both streams are searched as one text, so a row does not say which of them carries the
  // message. The streams are printed on a mismatch, since the row alone would not show what the
  // program said.
  EXPECT_TRUE(Contains(run.err + run.out, c.message)) << run.err << run.out;
}

// An input that cannot be read does not have one status for all verbs: script run and script trace
// end with EXIT_USAGE, while decode and db get end with EXIT_FAILED. The order of checks shows as
// well: "connect to stdio" also names a database that is not there, yet expects the complaint
// about the address and EXIT_USAGE. Keep both in mind when adding a row.
INSTANTIATE_TEST_SUITE_P(
    Table, ExitStatus,
    ::testing::Values(
        StatusCase{"version", {"--version"}, EXIT_OK, "t7 4."},
        StatusCase{"verb version", {"serve", "--version"}, EXIT_OK, "t7 4."},
        StatusCase{"help", {"connect", "--help"}, EXIT_OK, "0x and hex digits"},
        StatusCase{"no verb", {}, EXIT_USAGE, "give a command: script, connect, db"},
        StatusCase{"unknown verb",
                   {"bogus"},
                   EXIT_USAGE,
                   "unknown command 'bogus'; the commands are script, connect, db, serve, line, "
                   "demo"},
        StatusCase{"unknown db command",
                   {"db", "bogus"},
                   EXIT_USAGE,
                   "t7 db: unknown command 'bogus'; the commands are init, set, get, list"},
        StatusCase{"db without a command", {"db"}, EXIT_USAGE, "t7 db: give a command: init"},
        StatusCase{"unknown option", {"demo", "--no-such"}, EXIT_USAGE, "--no-such"},
        StatusCase{"latency nan",
                   {"demo", "--latency", "nan"},
                   EXIT_USAGE,
                   "--latency: 'nan' is not a finite number"},
        StatusCase{"ber nan",
                   {"line", "--ber", "nan", "--listen", "127.0.0.1:0", "--connect", "h:1"},
                   EXIT_USAGE,
                   "--ber: 'nan' is not a finite number"},
        StatusCase{"negative seed",
                   {"demo", "--seed", "-1"},
                   EXIT_USAGE,
                   "--seed: '-1' is not a whole number"},
        StatusCase{"blocks not a number",
                   {"demo", "--blocks", "abc"},
                   EXIT_USAGE,
                   "--blocks: 'abc' is not a whole number"},
        StatusCase{"bytes out of range",
                   {"demo", "--bytes", "3"},
                   EXIT_USAGE,
                   "--bytes: '3' is not in [8 - 117]"},
        StatusCase{"sink with an argument",
                   {"serve", "--service", "sink", "x"},
                   EXIT_USAGE,
                   "--service sink takes no argument"},
        StatusCase{"echo with an argument",
                   {"serve", "--service", "echo", "5"},
                   EXIT_USAGE,
                   "--service echo takes no argument"},
        StatusCase{"source without a count",
                   {"serve", "--service", "source", "x"},
                   EXIT_USAGE,
                   "'x' is not a number of blocks"},
        StatusCase{"a PROXY header on stdio",
                   {"serve", "--listen", "stdio", "--proxy-protocol"},
                   EXIT_USAGE,
                   "--proxy-protocol needs a TCP --listen address"},
        StatusCase{"connect to stdio",
                   {"connect", "--db", "DB", "stdio"},
                   EXIT_USAGE,
                   "bad address 'stdio': stdio is where a server waits"},
        StatusCase{"no database",
                   {"connect", "--db", "DB", "tcp:127.0.0.1:1"},
                   EXIT_FAILED,
                   "create it with: t7 db init"},
        StatusCase{"db get of a missing file",
                   {"db", "--db", "DB", "get", "1"},
                   EXIT_FAILED,
                   "no database at"},
        StatusCase{"demo that cannot finish",
                   {"demo", "--blocks", "2", "--ber", "0.01", "--no-game", "--time-limit", "5"},
                   EXIT_FAILED,
                   "the line lets nothing through"},
        StatusCase{"decode of hex bytes",
                   {"decode", "hex:5a171000037f7fa40d"},
                   EXIT_OK,
                   "ACK          seq=127 ack=127"},
        StatusCase{"decode of a missing file",
                   {"decode", "DIR/missing.pcapng"},
                   EXIT_FAILED,
                   "t7 decode: cannot read"},
        StatusCase{"decode of odd hex", {"decode", "hex:5a1"}, EXIT_USAGE, "an odd number of hex"},
        StatusCase{"load off the loopback range",
                   {"load", "tcp:10.0.0.1:5"},
                   EXIT_USAGE,
                   "is not on the loopback range"},
        StatusCase{
            "load without a service",
            {"load", "--links", "1", "--duration", "0", "--setup-limit", "1", "tcp:127.0.0.1:1"},
            EXIT_FAILED,
            "not every link came up"},
        StatusCase{"script run passes", {"script", "run", "DIR/pass.t7s"}, EXIT_OK, "1 passed"},
        StatusCase{"script trace passes", {"script", "trace", "DIR/pass.t7s"}, EXIT_OK, "notify 4"},
        StatusCase{"script run with a failing file",
                   {"script", "run", "DIR/pass.t7s", "DIR/fail.t7s"},
                   EXIT_FAILED,
                   "1 passed, 1 failed"},
        StatusCase{"script run of a broken file",
                   {"script", "run", "DIR/broken.t7s"},
                   EXIT_FAILED,
                   "0 passed, 1 failed"},
        StatusCase{"script trace of a broken file",
                   {"script", "trace", "DIR/broken.t7s"},
                   EXIT_FAILED,
                   "broken.t7s"},
        StatusCase{"script run of a missing file",
                   {"script", "run", "DIR/pass.t7s", "DIR/missing.t7s"},
                   EXIT_USAGE,
                   "cannot read"},
        StatusCase{"script trace of a missing file",
                   {"script", "trace", "DIR/missing.t7s"},
                   EXIT_USAGE,
                   "cannot read"},
        StatusCase{"script run without a file", {"script", "run"}, EXIT_USAGE, "no FILE given"},
        StatusCase{"script without a mode", {"script"}, EXIT_USAGE, "give a command: trace, run"},
        StatusCase{"script with an unknown mode",
                   {"script", "bogus"},
                   EXIT_USAGE,
                   "unknown command 'bogus'"},
        StatusCase{"script run with an unknown option",
                   {"script", "run", "--no-such-option", "DIR/pass.t7s"},
                   EXIT_USAGE,
                   "--no-such-option"},
        StatusCase{"script run help", {"script", "run", "--help"}, EXIT_OK, "FILE"}),
    ByWhat());

// The closing line of a run counts the files; an unreadable one is a single line of its own.
TEST(ExitStatusScript, TheClosingLineCountsEveryFile) {
  TempDir dir;
  WriteScripts(dir);
  // One file of each outcome: the first passes, the second fails its expectation, the third cannot
  // be read. The unreadable one comes last, so the scripts before it have run and must still be
  // counted.
  const RunResult run =
      RunT7(CaseArgs({"script", "run", "DIR/pass.t7s", "DIR/fail.t7s", "DIR/missing.t7s"}, dir));
  // The unreadable file decides the status: a failing script alone gives EXIT_FAILED, as the table
  // has it, but together with a missing file the run ends as a usage error.
  EXPECT_EQ(run.status, EXIT_USAGE);
  // The expected ending is 19 characters long with its newline, and it must be the very end of the
  // output. The size is tested first because with shorter output the subtraction would wrap round
  // and substr would throw. The count is 2 failed because the unreadable file is added to the
  // failing one.
  EXPECT_TRUE(run.out.size() >= 19 && run.out.substr(run.out.size() - 19) == "1 passed, 2 failed\n")
      << run.out;
  // One newline means one line in standard error, so the failing script must not add a line there
  // beside the complaint about the unreadable file.
  EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

// One run that has to be stopped from outside. Its arguments must keep the program busy for longer
// than SETTLE_MS, or the test ends before the signal is sent.
struct SignalCase {
  const char* what;
  std::vector<std::string> args;  // SERVER: a t7 serve's address; DB: a database with an INIT
  int signal;
  int status;
  std::string summary;
};

class StoppedBySignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(StoppedBySignal, SaysWhatWasDoneAndExitsByTheRule) {
  const SignalCase& c = GetParam();
  TempDir dir;
  // Filled only by rows that name SERVER. It is declared before the process under test, and locals
  // are destroyed in reverse order, so the server outlives the client that is linked to it.
  std::unique_ptr<Server> serve;
  std::vector<std::string> argv = {T7_PROGRAM};
  for (const std::string& arg : c.args) {
    if (arg == "SERVER") {
      serve = std::make_unique<Server>(std::vector<std::string>{"serve"});
      argv.push_back(serve->Address());
    } else if (arg == "DB") {
      // An assertion and not an expectation: without a database connect would end by itself with
      // EXIT_FAILED, and there would be nothing left to signal.
      ASSERT_EQ(RunT7({"db", "--db", dir.File("t7.db"), "init"}).status, EXIT_OK);
      argv.push_back(dir.File("t7.db"));
    } else {
      argv.push_back(arg);
    }
  }
  Process t7(argv);  // its standard input stays open: connect waits for more
  // Gives the program time to start and to set up its signal handling; a signal that came earlier
  // would kill it by default, with no closing line. A program that has already ended, say over a
  // bad option, is reported here with its own message instead of as a puzzling status further
  // down.
  ASSERT_TRUE(t7.RunningAfter(SETTLE_MS)) << t7.Stderr();
  t7.Signal(c.signal);
  EXPECT_EQ(t7.Wait(EXIT_MS), c.status);
  // Read after the wait, because the closing line is written while the program is stopping.
  EXPECT_TRUE(Contains(t7.Stderr(), c.summary)) << t7.Stderr();
}

// SIGINT is 2, so this is 130, the value a shell also reports for a command ended by that signal.
constexpr int BY_SIGINT = 128 + SIGINT;
// SIGTERM is 15, so this is 143. A drained serve is the row that expects EXIT_OK for the same
// signal.
constexpr int BY_SIGTERM = 128 + SIGTERM;

// The counts are 0 by construction: no client is started for the serve and line rows, and the
// connect rows get no input. Port 0 lets the system pick a free port, so rows do not collide. The
// demo rows ask for 100000 blocks on the real clock so that the work is far from done when the
// signal comes.
INSTANTIATE_TEST_SUITE_P(
    Table, StoppedBySignal,
    ::testing::Values(
        SignalCase{"serve on SIGINT",
                   {"serve", "--listen", "127.0.0.1:0"},
                   SIGINT,
                   BY_SIGINT,
                   "t7 serve: stopped by SIGINT; 0 connections served"},
        // A daemon's orderly stop: every link drained (here there were none) is a clean end.
        SignalCase{"serve on SIGTERM, drained",
                   {"serve", "--listen", "127.0.0.1:0"},
                   SIGTERM,
                   EXIT_OK,
                   "t7 serve: stopped by SIGTERM; 0 connections served"},
        SignalCase{"line on SIGTERM",
                   {"line", "--listen", "127.0.0.1:0", "--connect", "127.0.0.1:1"},
                   SIGTERM,
                   BY_SIGTERM,
                   "t7 line: stopped by SIGTERM; 0 connections carried"},
        SignalCase{"line on SIGINT",
                   {"line", "--listen", "127.0.0.1:0", "--connect", "127.0.0.1:1"},
                   SIGINT,
                   BY_SIGINT,
                   "t7 line: stopped by SIGINT; 0 connections carried"},
        SignalCase{"connect on SIGTERM",
                   {"connect", "--db", "DB", "SERVER"},
                   SIGTERM,
                   BY_SIGTERM,
                   "0 blocks sent and acknowledged"},
        SignalCase{"connect on SIGINT",
                   {"connect", "--db", "DB", "SERVER"},
                   SIGINT,
                   BY_SIGINT,
                   "0 blocks sent and acknowledged"},
        SignalCase{"demo on SIGINT",
                   {"demo", "--real-clock", "--blocks", "100000"},
                   SIGINT,
                   BY_SIGINT,
                   "t7 demo: stopped by SIGINT"},
        SignalCase{"demo on SIGTERM",
                   {"demo", "--real-clock", "--blocks", "100000"},
                   SIGTERM,
                   BY_SIGTERM,
                   "t7 demo: stopped by SIGTERM"}),
    ByWhat());

// The table looks at standard error alone; this run checks that an interrupted demo also writes
// its summary, with the blocks delivered so far and the note of the interruption, to standard
// output.
TEST(StoppedBySignalDemo, StillPrintsItsSummary) {
  Process t7({T7_PROGRAM, "demo", "--real-clock", "--blocks", "100000"});
  ASSERT_TRUE(t7.RunningAfter(SETTLE_MS));
  t7.Signal(SIGINT);
  EXPECT_EQ(t7.Wait(EXIT_MS), 128 + SIGINT);
  EXPECT_TRUE(Contains(t7.Stdout(), "blocks delivered")) << t7.Stdout();
  EXPECT_TRUE(Contains(t7.Stdout(), "interrupted while")) << t7.Stdout();
}

}  // namespace
}  // namespace t7::test
