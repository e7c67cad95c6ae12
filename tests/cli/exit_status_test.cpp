// Exit statuses of every verb, as one table: 0 done, 1 the job failed, 2 a wrong command line,
// 128+N stopped by signal N; and the one line that a stopped server leaves.
#include <signal.h>

#include "cli_fixture.h"

namespace t7::test {
namespace {

constexpr int SETTLE_MS = 300;

struct StatusCase {
  const char* what;
  std::vector<std::string> args;
  int status;
  std::string message;  // a part of standard error (or output, for --version)
};

class ExitStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ExitStatus, IsTheOneOfItsKind) {
  const StatusCase& c = GetParam();
  TempDir dir;
  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(arg == "DB" ? dir.File("t7.db") : arg);
  const RunResult run = RunT7(args);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_TRUE(Contains(run.err + run.out, c.message)) << run.err << run.out;
}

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
                   "the line lets nothing through"}),
    ByWhat());

struct SignalCase {
  const char* what;
  std::vector<std::string> args;
  int signal;
  std::string summary;
};

class StoppedBySignal : public ::testing::TestWithParam<SignalCase> {};

TEST_P(StoppedBySignal, SaysWhatWasDoneAndExits128PlusN) {
  const SignalCase& c = GetParam();
  std::vector<std::string> argv = {T7_PROGRAM};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  Process t7(argv);
  ASSERT_TRUE(t7.RunningAfter(SETTLE_MS)) << t7.Stderr();
  t7.Signal(c.signal);
  EXPECT_EQ(t7.Wait(EXIT_MS), 128 + c.signal);
  EXPECT_TRUE(Contains(t7.Stderr(), c.summary)) << t7.Stderr();
}

INSTANTIATE_TEST_SUITE_P(
    Table, StoppedBySignal,
    ::testing::Values(SignalCase{"serve on SIGINT",
                                 {"serve", "--listen", "127.0.0.1:0"},
                                 SIGINT,
                                 "t7 serve: stopped by SIGINT; 0 connections served"},
                      SignalCase{"line on SIGTERM",
                                 {"line", "--listen", "127.0.0.1:0", "--connect", "127.0.0.1:1"},
                                 SIGTERM,
                                 "t7 line: stopped by SIGTERM; 0 connections carried"},
                      SignalCase{"demo on SIGINT",
                                 {"demo", "--real-clock", "--blocks", "100000"},
                                 SIGINT,
                                 "t7 demo: stopped by SIGINT"}),
    ByWhat());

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
