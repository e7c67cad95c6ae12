// Nothing is lost in silence: standard output on a full disk (/dev/full), and a capture whose
// file may not grow (a file size limit), make every verb exit 1 with one line that says so.
#include <fstream>

#include "cli_fixture.h"

namespace t7::test {
namespace {

// Makes writing fail and checks that the program says so and exits with EXIT_FAILED. A shell
// prefix sets up the trouble before the program starts: either standard output goes to /dev/full,
// which can be opened but refuses every write for lack of space, or a file size limit stops a
// capture from growing. The prefix is given only to the process that is to fail, so the tests can
// also check that its peer and the link itself come through unharmed.
constexpr char FULL_OUTPUT[] = "exec >/dev/full";
constexpr char OUTPUT_ERROR[] = "cannot write standard output";
constexpr int ECHO_LINES = 300;  // a capture of these is well beyond the file size limit

// Numbers from 1, one block to a line: Lines(2) is "1 line number 1" and "2 line number 2", each
// with its newline. A count of 0 gives empty input.
std::string Lines(int count) {
  std::string input;
  for (int i = 1; i <= count; ++i)
    input += std::to_string(i) + " line number " + std::to_string(i) + "\n";
  return input;
}

// Counts newlines, so a last line without one is not included. The cast is there because
// std::count returns a signed number and the callers compare with unsigned ones.
std::size_t LineCount(const std::string& text) {
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The stream is a temporary that closes at the end of the statement, so the text is in the file
// before a program is started to read it.
void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

struct OutputCase {
  const char* what;
  std::vector<std::string> args;  // DB: a database with an INIT record; NEW: a new one; LOG, SCRIPT
};

class OutputOnAFullDisk : public CliTest, public ::testing::WithParamInterface<OutputCase> {};

TEST_P(OutputOnAFullDisk, IsAFaultInOneLine) {
  // Log and script are written for each row, whether it names them or not; the row picks its input
  // by placeholder.
  WriteFile(dir.File("log"), "  1.000 DIAG_FRAME_SENT seq 1 | 5A 17 10 00 03 7F 7F A4\n");
  WriteFile(dir.File("pass.t7s"), "notify 4\n> = cell 0 ret 0\n");
  std::vector<std::string> args;
  for (const std::string& arg : GetParam().args) {
    if (arg == "DB")
      args.push_back(dbPath);
    else if (arg == "NEW")
      args.push_back(dir.File("new.db"));
    else if (arg == "LOG")
      args.push_back(dir.File("log"));
    else if (arg == "SCRIPT")
      args.push_back(dir.File("pass.t7s"));
    else
      args.push_back(arg);
  }
  // Only standard output is redirected, so standard error still reaches the test with the
  // complaint.
  const RunResult run = RunT7Through(FULL_OUTPUT, args);
  EXPECT_EQ(run.status, EXIT_FAILED) << run.err;
  EXPECT_TRUE(Contains(run.err, OUTPUT_ERROR)) << run.err;
  // One newline in all: the fault must be told once, not once for each write that fails and not
  // again at exit.
  EXPECT_EQ(LineCount(run.err), 1u) << run.err;
}

// "db_init" needs the path of a database that is not there yet, hence NEW in place of DB. The demo
// is listed with and without --json, since the two print different output.
INSTANTIATE_TEST_SUITE_P(
    EveryVerb, OutputOnAFullDisk,
    ::testing::Values(OutputCase{"db_get", {"db", "--db", "DB", "get", "0x14000006"}},
                      OutputCase{"db_list", {"db", "--db", "DB", "list"}},
                      OutputCase{"db_init", {"db", "--db", "NEW", "init"}},
                      OutputCase{"decode_log", {"decode", "LOG"}},
                      OutputCase{"decode_stats", {"decode", "--stats", "LOG"}},
                      OutputCase{"decode_hex", {"decode", "hex:5A 17 10 00 03 7F 7F A4 0D"}},
                      OutputCase{"demo", {"demo", "--blocks", "2", "--no-game"}},
                      OutputCase{"demo_json", {"demo", "--blocks", "2", "--no-game", "--json"}},
                      OutputCase{"script_run", {"script", "run", "SCRIPT"}},
                      OutputCase{"script_trace", {"script", "trace", "SCRIPT"}},
                      OutputCase{"help", {"--help"}}),
    ByWhat());

class LinkOutputOnAFullDisk : public CliTest {};

TEST_F(LinkOutputOnAFullDisk, ConnectStopsWithTheReason) {
  Server serve({"serve"});
  const RunResult run =
      RunT7Through(FULL_OUTPUT, {"connect", "--db", dbPath, serve.Address()}, Lines(3));
  // The server has an ordinary output, so the fault belongs to connect alone: it cannot write the
  // blocks that come back.
  EXPECT_EQ(run.status, EXIT_FAILED) << run.err;
  EXPECT_TRUE(
      Contains(run.err, "t7 connect: cannot write standard output: No space left on device"))
      << run.err;
}

TEST_F(LinkOutputOnAFullDisk, ServeJsonObjectsThatCannotBeWrittenAreAFault) {
  // Here the prefix goes to the server, so its JSON objects are what cannot be written.
  Server serve({"serve", "--once", "--json"}, FULL_OUTPUT);
  const RunResult client = Connect(serve.Address(), Lines(3));
  // The client must not suffer: its blocks are acknowledged and it ends well, although the server
  // at the other end will report a fault.
  EXPECT_EQ(client.status, EXIT_OK) << client.err;
  EXPECT_EQ(serve.process().Wait(EXIT_MS), EXIT_FAILED) << serve.process().Stderr();
  EXPECT_TRUE(Contains(serve.process().Stderr(), OUTPUT_ERROR)) << serve.process().Stderr();
}

// The verb whose capture may not grow past the limit; the link itself goes on.
enum class Capturing { kConnect, kServe, kLine };

struct CaptureCase {
  const char* what;
  Capturing who;
};

class CaptureOnAFullDisk : public CliTest, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(CaptureOnAFullDisk, IsReportedAndAFaultWhileTheLinkGoesOn) {
  const Capturing who = GetParam().who;
  const std::string file = dir.File("link.pcapng");
  const std::vector<std::string> capture = {"--capture", file};
  std::vector<std::string> serveArgs = {"serve", "--once"};
  // The capture option goes to one process in each row, and the size limit goes to the same one,
  // so the rest of the chain runs under normal conditions.
  if (who == Capturing::kServe) serveArgs.insert(serveArgs.end(), capture.begin(), capture.end());
  Server serve(serveArgs, who == Capturing::kServe ? FILE_SIZE_LIMIT : "");
  std::unique_ptr<Server> line;
  std::string target = serve.Address();
  // In this row a line is put between the two ends, and the target is changed to its address, so
  // that the client connects to the line and no longer straight to the server.
  if (who == Capturing::kLine) {
    std::vector<std::string> lineArgs = {"line", "--once", "--latency", "0", "--connect", target};
    lineArgs.insert(lineArgs.end(), capture.begin(), capture.end());
    line = std::make_unique<Server>(lineArgs, FILE_SIZE_LIMIT);
    target = line->Address();
  }
  std::vector<std::string> connectArgs = {"connect", "--db", dbPath, "--linger", "0.5"};
  if (who == Capturing::kConnect) {
    connectArgs.insert(connectArgs.end(), capture.begin(), capture.end());
  }
  connectArgs.push_back(target);
  // The shell's true does nothing; it fills the place of the prefix when the client is not the one
  // to be limited.
  const RunResult client = RunT7Through(who == Capturing::kConnect ? FILE_SIZE_LIMIT : "true",
                                        connectArgs, Lines(ECHO_LINES));
  // Every block still went and came back.
  EXPECT_EQ(LineCount(client.out), static_cast<std::size_t>(ECHO_LINES)) << client.err;
  // Starts from the client's result, which stands when connect is the one that captures; for the
  // other two rows both values are replaced below.
  std::string err = client.err;
  int status = client.status;
  if (who != Capturing::kConnect) {
    Process& capturing = who == Capturing::kServe ? serve.process() : line->process();
    // Waited for first, so that the message written on the way out is in the text. With --once the
    // process ends after the client has gone.
    status = capturing.Wait(EXIT_MS);
    err = capturing.Stderr();
  } else {
    // When the client's capture fails, the server has no part in it and must end cleanly.
    EXPECT_EQ(serve.process().Wait(EXIT_MS), EXIT_OK);
  }
  EXPECT_EQ(status, EXIT_FAILED) << err;
  // "File too large" is the system's text for a write beyond the size limit. The match stops
  // before the amount that follows, which may differ between verbs and runs.
  EXPECT_TRUE(Contains(err, "cannot write capture " + file +
                                ": File too large; the capture stops "
                                "after "))
      << err;
}

INSTANTIATE_TEST_SUITE_P(EveryVerb, CaptureOnAFullDisk,
                         ::testing::Values(CaptureCase{"connect", Capturing::kConnect},
                                           CaptureCase{"serve", Capturing::kServe},
                                           CaptureCase{"line", Capturing::kLine}),
                         ByWhat());

TEST(CaptureOnAFullDiskDemo, IsReportedAndAFault) {
  TempDir dir;
  const std::string file = dir.File("demo.pcapng");
  // The demo needs no second process, so the limit covers the whole run; 200 blocks make the
  // capture outgrow it.
  const RunResult run =
      RunT7Through(FILE_SIZE_LIMIT, {"demo", "--blocks", "200", "--no-game", "--capture", file});
  EXPECT_EQ(run.status, EXIT_FAILED) << run.err;
  EXPECT_TRUE(Contains(run.err, "t7 demo: cannot write capture " + file + ": File too large"))
      << run.err;
  // The run itself was whole.
  EXPECT_TRUE(Contains(run.out, "every block arrived exactly once")) << run.out;
}

}  // namespace
}  // namespace t7::test
