// t7 connect end to end: through t7 line to t7 serve, nothing is lost at the end of input, and
// the exit status says whether every line went through.
#include <random>

#include "cli_fixture.h"

namespace t7::test {
namespace {

// The tests run the connect verb against a Server that sends the blocks back, so the expected
// output follows from the input; exit status and standard error are checked beside it. The last
// test puts a mute Listener in the server's place. A Server must exist before the connect starts,
// since its address is known only once it has reported its port.
constexpr int PIPE_LINES = 100;
constexpr std::size_t RAW_BYTES = 50 * 1024;

std::string NumberedLines(int count) {
  std::string text;
  for (int i = 1; i <= count; ++i) text += std::to_string(i) + " block\n";
  return text;
}

using ConnectVerb = CliTest;

TEST_F(ConnectVerb, AHundredLinesThroughANoisyLineAllComeBack) {
  Server serve({"serve", "--once"});
  Server line(
      {"line", "--once", "--ber", "1e-4", "--connect", serve.Address().substr(sizeof "tcp:" - 1)});
  const RunResult run = Connect(line.Address(), NumberedLines(PIPE_LINES));
  EXPECT_EQ(run.status, EXIT_OK) << run.err;
  std::string expected;
  for (int i = 1; i <= PIPE_LINES; ++i) {
    char token[sizeof "0xFFFF"];
    // Tokens go in as decimal and come back as four hex digits: "10 block" returns as 0x000A, a
    // tab and "block".
    std::snprintf(token, sizeof token, "0x%04X", i);
    expected += std::string(token) + "\tblock\n";
  }
  EXPECT_EQ(run.out, expected);
  // The count is written out here, so it must change together with PIPE_LINES.
  EXPECT_TRUE(Contains(run.err, "t7: 100 blocks sent and acknowledged, 100 received\n")) << run.err;
}

TEST_F(ConnectVerb, ARefusedLineMakesTheRunFailWithItsCount) {
  Server serve({"serve", "--once"});
  const RunResult run =
      Connect(serve.Address(), "1 good\n\nbeef bad token\n2 fine\n", {"--linger", "0"});
  EXPECT_EQ(run.status, EXIT_FAILED) << run.err;
  EXPECT_TRUE(Contains(run.err, "line 3: bad token 'beef'")) << run.err;
  EXPECT_TRUE(Contains(run.err, "2 blocks sent and acknowledged, 2 received; 1 line refused\n"))
      << run.err;
}

TEST_F(ConnectVerb, BinaryInputIsRefusedAndPointsToRaw) {
  Server serve({"serve", "--once"});
  // The length is given because the data holds a NUL: without it the string would end after 8 of
  // the 10 bytes.
  const RunResult run =
      Connect(serve.Address(), std::string("\x89PNG\r\n\x1a\n\x00\x01", 10), {"--linger", "0"});
  EXPECT_EQ(run.status, EXIT_FAILED) << run.err;
  EXPECT_TRUE(Contains(run.err, "use --raw")) << run.err;
}

TEST_F(ConnectVerb, OutputFedBackInGivesTheSameBlocks) {
  // Without --once, because two clients connect in turn; the signal at the end stops the server.
  Server serve({"serve"});
  const std::string input = "0x0102 tab\\x09back\\\\slash \\x00\\xff\n65535 plain\n";
  const RunResult first = Connect(serve.Address(), input, {"--linger", "0.5"});
  ASSERT_EQ(first.status, EXIT_OK) << first.err;
  // The output is the normal form of the input: a tab after the token, and 65535 written as
  // 0xFFFF. Fed back in, it must therefore come out unchanged.
  EXPECT_EQ(first.out, "0x0102\ttab\\x09back\\\\slash \\x00\\xff\n0xFFFF\tplain\n");
  const RunResult second = Connect(serve.Address(), first.out, {"--linger", "0.5"});
  EXPECT_EQ(second.status, EXIT_OK) << second.err;
  EXPECT_EQ(second.out, first.out);
  serve.process().Signal(SIGTERM);
}

TEST_F(ConnectVerb, RawCarriesABinaryFileByteExact) {
  Server serve({"serve", "--once"});
  // The fixed seed yields the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(7);
  std::string data(RAW_BYTES, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  const RunResult run = Connect(serve.Address(), data, {"--raw", "--token", "9"});
  EXPECT_EQ(run.status, EXIT_OK) << run.err;
  // EXPECT_EQ would print both 50 KiB binary strings on a failure; this prints only their sizes.
  EXPECT_TRUE(run.out == data) << run.out.size() << " bytes back of " << data.size();
}

TEST_F(ConnectVerb, ALinkThatNeverComesUpEndsAtTheConnectTimeout) {
  // A listener that accepts and never answers: the service is silent.
  Listener silent;
  // Connect() returns only after t7 has ended, but the listener has to accept while t7 is running,
  // so the process is started directly.
  Process t7({T7_PROGRAM, "connect", "--db", dbPath, "--connect-timeout", "1", silent.Target()});
  const int fd = silent.Accept(EXIT_MS);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(t7.Wait(EXIT_MS), EXIT_FAILED);
  EXPECT_TRUE(Contains(t7.Stderr(), "no link after 1 s")) << t7.Stderr();
  // The descriptor stays open until t7 has ended: closed earlier, it would end the connection
  // before the timeout could.
  if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace t7::test
