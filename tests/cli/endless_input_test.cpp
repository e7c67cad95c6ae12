// Every reader of a file bounds what it takes: an input without end (/dev/zero, `yes`) ends in a
// usage error that says why, within the hang guard, instead of eating memory or CPU for ever.
#include <signal.h>

#include "cli_fixture.h"

namespace t7::test {
namespace {

constexpr int HANG_GUARD_MS = 30000;
constexpr int POLL_MS = 50;

struct EndlessCase {
  const char* what;
  std::string source;  // a shell command whose output is standard input, or empty
  std::vector<std::string> args;
  std::string message;
};

class EndlessInput : public ::testing::TestWithParam<EndlessCase> {};

TEST_P(EndlessInput, EndsWithAUsageErrorThatSaysWhy) {
  const EndlessCase& c = GetParam();
  std::vector<std::string> argv = {"/bin/sh", "-c", c.source + " | \"$0\" \"$@\"", T7_PROGRAM};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  const RunResult run = c.source.empty() ? RunT7(c.args, {}, {}, HANG_GUARD_MS)
                                         : RunArgv(argv, {}, {}, HANG_GUARD_MS);
  EXPECT_EQ(run.status, EXIT_USAGE) << run.err;
  EXPECT_TRUE(Contains(run.err, c.message)) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    EveryReader, EndlessInput,
    ::testing::Values(
        EndlessCase{"script_run", "", {"script", "run", "/dev/zero"}, "more than 4194304 bytes"},
        EndlessCase{
            "script_trace", "", {"script", "trace", "/dev/zero"}, "more than 4194304 bytes"},
        EndlessCase{"decode_without_newlines",
                    "",
                    {"decode", "/dev/zero"},
                    "more than 1048576 bytes without a newline"},
        EndlessCase{"decode_lines_of_no_log",
                    "yes",
                    {"decode", "-"},
                    "no line of a diagnostic log in its first 1048576 bytes"},
        EndlessCase{"db_set",
                    "",
                    {"db", "--db", "/nonexistent/t7.db", "set", "7", "@/dev/zero"},
                    "/dev/zero holds more than 1048576 bytes"}),
    ByWhat());

// The line format of connect streams, as netcat does, but a line without end is refused as
// soon as it is too long, not in silence for ever.
TEST(EndlessInputConnect, ALineWithoutEndIsRefusedAtOnce) {
  TempDir dir;
  ASSERT_EQ(RunT7({"db", "--db", dir.File("t7.db"), "init"}).status, EXIT_OK);
  Server serve({"serve"});
  Process connect(
      ThroughShell("exec </dev/zero", {"connect", "--db", dir.File("t7.db"), serve.Address()}));
  const std::string refused = "line 1: more than 65536 bytes of data";
  for (int waited = 0; waited < HANG_GUARD_MS && !Contains(connect.Stderr(), refused);
       waited += POLL_MS) {
    if (!connect.RunningAfter(POLL_MS)) break;
  }
  EXPECT_TRUE(Contains(connect.Stderr(), refused)) << connect.Stderr();
  connect.Signal(SIGTERM);
  EXPECT_EQ(connect.Wait(EXIT_MS), 128 + SIGTERM);
}

// "-" is standard input: a capture through a pipe decodes as the file does.
TEST(DecodeInput, StandardInputReadsAsTheFile) {
  TempDir dir;
  const std::string file = dir.File("demo.pcapng");
  ASSERT_EQ(RunT7({"demo", "--blocks", "3", "--no-game", "--capture", file}).status, EXIT_OK);
  const RunResult fromFile = RunT7({"decode", file});
  ASSERT_EQ(fromFile.status, EXIT_OK) << fromFile.err;
  const RunResult piped =
      RunArgv({"/bin/sh", "-c", "exec \"$0\" decode - <\"$1\"", T7_PROGRAM, file});
  EXPECT_EQ(piped.status, EXIT_OK) << piped.err;
  EXPECT_EQ(piped.out, fromFile.out);
  EXPECT_TRUE(Contains(fromFile.out, "INIT")) << fromFile.out;
}

}  // namespace
}  // namespace t7::test
