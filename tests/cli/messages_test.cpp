// The words of the verbs: advice that names only what the run set, counts with the right noun,
// ranges that read, and values that would do nothing refused.
#include "cli_fixture.h"

namespace t7::test {
namespace {

// Checks the wording of the program's messages: each table row runs one command line and names a
// text that must appear and, where it matters, one that must not. Message gives every row a
// database with one small record and searches both output streams together. Two single tests cover
// what needs a process that stays up: the start line of line, read while it runs after SETTLE_MS,
// and the closing line of serve, read after its one connection has ended.
constexpr int SETTLE_MS = 300;

struct MessageCase {
  const char* what;
  std::vector<std::string> args;  // DB: a database with a record of one byte
  int status;
  std::string said;    // in standard output or error
  // Guards against advice or noise that would be wrong for this run, which a check of the expected
  // text alone would let through.
  std::string unsaid;  // nowhere in them (empty: no such check)
};

class Message : public CliTest, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(Message, SaysWhatIsSo) {
  const MessageCase& c = GetParam();
  // Record 7 holds a single byte, which the "one_byte" row needs in order to see "1 byte". It is
  // set for all rows, though only those that name DB read it.
  ASSERT_EQ(RunT7({"db", "--db", dbPath, "set", "7", "hex:00"}).status, EXIT_OK);
  std::vector<std::string> args;
  for (const std::string& arg : c.args) args.push_back(arg == "DB" ? dbPath : arg);
  const RunResult run = RunT7(args);
  EXPECT_EQ(run.status, c.status) << run.err;
  EXPECT_TRUE(Contains(run.out + run.err, c.said)) << run.out << run.err;
  if (!c.unsaid.empty()) {
    EXPECT_FALSE(Contains(run.out + run.err, c.unsaid)) << run.out << run.err;
  }
}

// At 1 bit/s a limit of 5 seconds lets 5 bits through, less than one byte, so the slow demo must
// fail and may blame only speed and time. The noisy demo sets --ber and must not be told about
// --drop. In "one_byte" the newline after the noun matters: "1 bytes" would not match. The
// interval rows expect the value as it was typed, so 1e-4 and 0.0001 are told apart though they
// are equal.
INSTANTIATE_TEST_SUITE_P(
    Verbs, Message,
    ::testing::Values(
        // The demo's advice names the damage this run raised, or else the speed and time.
        MessageCase{"demo_slow_line_advice",
                    {"demo", "--bps", "1", "--blocks", "2", "--no-game", "--time-limit", "5"},
                    EXIT_FAILED,
                    "(raise --bps or --time-limit)",
                    "--drop"},
        MessageCase{"demo_noisy_line_advice",
                    {"demo", "--ber", "0.01", "--blocks", "2", "--no-game", "--time-limit", "5"},
                    EXIT_FAILED,
                    "(lower --ber)",
                    "--drop"},
        MessageCase{"demo_model_is_no_bound",
                    {"demo", "--blocks", "2", "--no-game"},
                    EXIT_OK,
                    "go-back-N model (window 16)",
                    "bound"},
        MessageCase{"link_bytes_zero",
                    {"serve", "--link-bytes", "0"},
                    EXIT_USAGE,
                    "--link-bytes: '0' is not in [1 - 18446744073709551615]",
                    "000000000000000000000000000000"},
        MessageCase{
            "max_links_zero",
            {"line", "--listen", "127.0.0.1:0", "--connect", "127.0.0.1:1", "--max-links", "0"},
            EXIT_USAGE,
            "--max-links: '0' is not in [1 - ",
            "000000000000000000000000000000"},
        MessageCase{"unknown_first_option",
                    {"--bogus"},
                    EXIT_USAGE,
                    "t7: unknown option '--bogus'; the commands are script, connect",
                    "A subcommand is required"},
        MessageCase{"one_byte", {"db", "--db", "DB", "list"}, EXIT_OK, "0x00000007\t1 byte\n", ""},
        MessageCase{"one_record",
                    {"decode", "--stats", "hex:5A 17 10 00 03 7F 7F A4 0D"},
                    EXIT_OK,
                    ": 1 record, 9 bytes",
                    ""},
        MessageCase{"demo_interval_too_short",
                    {"demo", "--interval", "1e-9"},
                    EXIT_USAGE,
                    "--interval: '1e-9' is shorter than the clock's step of 0.001 s",
                    ""},
        MessageCase{"serve_interval_too_short",
                    {"serve", "--interval", "0.0001"},
                    EXIT_USAGE,
                    "--interval: '0.0001' is shorter than the clock's step",
                    ""},
        MessageCase{"connect_interval_too_short",
                    {"connect", "--interval", "1e-4", "tcp:127.0.0.1:1"},
                    EXIT_USAGE,
                    "--interval: '1e-4' is shorter than the clock's step",
                    ""},
        MessageCase{
            "drop_meaning", {"demo", "--help"}, EXIT_OK, "about DROP/(1+DROP) of the bytes", ""}),
    ByWhat());

// `t7 line --bps 0` says what the demo says of it.
TEST(LineMessage, NoRateLimitIsSaidSo) {
  Process line(
      {T7_PROGRAM, "line", "--bps", "0", "--listen", "127.0.0.1:0", "--connect", "127.0.0.1:1"});
  // The program runs until it is stopped, so its message is read while it is up; the wait gives it
  // time to write the line.
  ASSERT_TRUE(line.RunningAfter(SETTLE_MS)) << line.Stderr();
  EXPECT_TRUE(Contains(line.Stderr(), ": no rate limit, 75 ms each way")) << line.Stderr();
  // The rate of 0 means no limit, so it must not also be shown as a speed.
  EXPECT_FALSE(Contains(line.Stderr(), "0 bit/s")) << line.Stderr();
}

// One connection is one, in the closing line of a server.
TEST(ServeMessage, OneConnectionIsCountedInTheSingular) {
  TempDir dir;
  ASSERT_EQ(RunT7({"db", "--db", dir.File("t7.db"), "init"}).status, EXIT_OK);
  // With --once the server ends after this one connection, which is what makes the wait further
  // down finish.
  Server serve({"serve", "--once"});
  // One input line makes one block, and a linger of 0 keeps the client from staying on after it.
  const RunResult client =
      RunT7({"connect", "--db", dir.File("t7.db"), "--linger", "0", serve.Address()}, "1 a\n");
  EXPECT_EQ(client.status, EXIT_OK) << client.err;
  EXPECT_TRUE(Contains(client.err, "1 block sent and acknowledged")) << client.err;
  // The server's closing line is written as it ends, so the wait has to come before the text is
  // read.
  EXPECT_EQ(serve.process().Wait(EXIT_MS), EXIT_OK);
  EXPECT_TRUE(
      Contains(serve.process().Stderr(), "stopped: 1 connection served; 1 link, 1 block in"))
      << serve.process().Stderr();
}

}  // namespace
}  // namespace t7::test
