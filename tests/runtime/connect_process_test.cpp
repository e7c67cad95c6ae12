// `t7 connect` and `t7 db` as processes: the test plays the service on a TCP listener on
// 127.0.0.1 or on the master side of a pty pair, with frames it builds and checks.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "service_double.h"

#ifndef T7_PROGRAM
#error "T7_PROGRAM: the path of the t7 program"
#endif

namespace t7::test {
namespace {

constexpr int STEP_MS = 5000;   // bound of every single wait
constexpr int EXIT_MS = 10000;  // bound of a process's end
constexpr int STILL_MS = 300;   // a process that should be waiting stays at least this long
constexpr int EXIT_OK = 0;
constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// ConnectTest: a database with the INIT record, a listener, and helpers for the service's side.
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Db({"set", "0x14000006", "hex:" + HexOf(TestInitRecord())}), EXIT_OK);
  }

  static std::string HexOf(const Bytes& bytes) {
    std::ostringstream out;
    for (auto b : bytes) {
      constexpr char DIGITS[] = "0123456789abcdef";
      out << DIGITS[b >> 4] << DIGITS[b & 0xF];
    }
    return out.str();
  }

  int Db(const std::vector<std::string>& args, std::string* out = nullptr,
         std::string* err = nullptr) {
    std::vector<std::string> argv = {T7_PROGRAM, "db", "--db", dbPath};
    argv.insert(argv.end(), args.begin(), args.end());
    Process db(argv);
    db.CloseInput();
    const int status = db.Wait(EXIT_MS);
    if (out != nullptr) *out = db.Stdout();
    if (err != nullptr) *err = db.Stderr();
    return status;
  }

  std::unique_ptr<Process> Connect(const std::string& target, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {T7_PROGRAM, "connect", "--db", dbPath, "--log", logPath};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(target);
    return std::make_unique<Process>(argv);
  }

  // The service's side of the opening: the INIT frame in, the first ACK out.
  Frame AcceptOpening(Peer& service) {
    auto init = service.NextFrameOfType(FRAME_INIT, STEP_MS);
    EXPECT_TRUE(init);
    service.Send(ServiceFrame(FRAME_ACK, SEQ_INITIAL, SEQ_INITIAL));
    return init ? *init : Frame{};
  }

  std::unique_ptr<Peer> AcceptTcp() {
    const int fd = listener.Accept(STEP_MS);
    EXPECT_GE(fd, 0);
    return std::make_unique<Peer>(fd);
  }

  TempDir dir;
  std::string dbPath = dir.File("t7.db");
  std::string logPath = dir.File("t7.log");
  Listener listener;
};

TEST_F(ConnectTest, BlocksGoBothWaysAndEndOfInputWaitsForTheAcknowledgement) {
  auto t7 = Connect(listener.Target());
  auto service = AcceptTcp();
  const Frame init = AcceptOpening(*service);
  EXPECT_EQ(init.payload.size(), TestInitRecord().size());
  EXPECT_EQ(init.payload[INIT_SPEED_OFFSET], SPEED_CODE_NETWORK);

  t7->Write("0x0102 hello\n65535\t\\ backslash\n");
  auto first = service->NextFrameOfType(FRAME_DATA, STEP_MS);
  auto second = service->NextFrameOfType(FRAME_DATA, STEP_MS);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->payload, DataPayload(0x0102, "hello"));
  EXPECT_EQ(second->payload, DataPayload(0xFFFF, "\\ backslash"));
  EXPECT_EQ(second->seq, SEQ_FIRST + 1);

  // The service's block acknowledges the first of ours only.
  service->Send(ServiceFrame(FRAME_DATA, SEQ_FIRST, first->seq, DataPayload(0xBEEF, "w\x01rld")));
  EXPECT_EQ(t7->ReadLine(STEP_MS), "0xBEEF\tw\\x01rld");

  t7->CloseInput();
  EXPECT_TRUE(t7->RunningAfter(STILL_MS));  // the second block is not acknowledged yet
  service->Send(ServiceFrame(FRAME_ACK, SEQ_FIRST, second->seq));
  EXPECT_EQ(t7->Wait(EXIT_MS), EXIT_OK) << t7->Stderr();
  EXPECT_TRUE(Contains(t7->Stderr(), "t7: link up")) << t7->Stderr();
  EXPECT_TRUE(Contains(t7->Stderr(), "t7: link stopped")) << t7->Stderr();

  std::ifstream log(logPath);
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_TRUE(Contains(text.str(), "DIAG_FRAME_SENT INIT seq=127 ack=127 len=63 payload=60 | 5A"));
  EXPECT_TRUE(Contains(text.str(), "DIAG_FRAME_RECEIVED DATA (from service) seq=16 ack=16"));
}

TEST_F(ConnectTest, ThePeerClosingEndsTheLinkWithItsTextAndExitStatus1) {
  auto t7 = Connect(listener.Target(), {"-v"});
  auto service = AcceptTcp();
  AcceptOpening(*service);
  ASSERT_TRUE(t7->RunningAfter(STILL_MS));
  service->Close();
  EXPECT_EQ(t7->Wait(EXIT_MS), EXIT_FAILED);
  EXPECT_TRUE(Contains(t7->Stderr(), "t7: Connection closed by the remote side")) << t7->Stderr();
  // -v: the log on standard error, and the counters at the end.
  EXPECT_TRUE(Contains(t7->Stderr(), "DIAG_DRIVER_ERROR Connection closed by the remote side"));
  EXPECT_TRUE(Contains(t7->Stderr(), "DIAG_FRAME_SENT INIT seq=127"));
  EXPECT_TRUE(Contains(t7->Stderr(), "sent: 1 frames, 69 bytes; INIT 1 (69 B)")) << t7->Stderr();
  EXPECT_TRUE(Contains(t7->Stderr(), "received: 1 frames, 9 bytes; ACK 1 (9 B)")) << t7->Stderr();
}

// The service answers the INIT and closes at once, while blocks wait to be handed over: the
// pacer's next hand-over meets a channel that has ended inside the module's call.
TEST_F(ConnectTest, AServiceThatClosesAsTheLinkComesUpEndsItWithStatus1AndItsReason) {
  constexpr int RUNS = 3;  // the race is lost nearly every time; a few runs make it sure
  constexpr int LINES = 20;
  std::string input;
  for (int i = 1; i <= LINES; ++i) input += std::to_string(i) + " x\n";
  for (int run = 0; run < RUNS; ++run) {
    auto t7 = Connect(listener.Target());
    t7->Write(input);
    t7->CloseInput();
    auto service = AcceptTcp();
    AcceptOpening(*service);
    service->Close();
    EXPECT_EQ(t7->Wait(EXIT_MS), EXIT_FAILED) << t7->Stderr();
    EXPECT_TRUE(Contains(t7->Stderr(), "Connection closed by the remote side")) << t7->Stderr();
    EXPECT_TRUE(Contains(t7->Stderr(), "t7: 0 blocks sent and acknowledged")) << t7->Stderr();
  }
}

TEST_F(ConnectTest, ALinkThatFailsCountsEveryBlockNotAcknowledged) {
  auto t7 = Connect(listener.Target());
  auto service = AcceptTcp();
  AcceptOpening(*service);
  t7->Write("1 one\n2 two\n3 three\n");
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(service->NextFrameOfType(FRAME_DATA, STEP_MS));
  // The first is acknowledged; the other two are in the module when the link fails.
  service->Send(ServiceFrame(FRAME_ACK, SEQ_INITIAL, SEQ_FIRST));
  ASSERT_TRUE(t7->RunningAfter(STILL_MS));
  service->Close();
  EXPECT_EQ(t7->Wait(EXIT_MS), EXIT_FAILED);
  EXPECT_TRUE(Contains(t7->Stderr(),
                       "t7: 1 block sent and acknowledged, 0 received; 2 blocks not "
                       "acknowledged (0 never handed to the module); input not "
                       "read to its end"))
      << t7->Stderr();
}

TEST_F(ConnectTest, BadLinesAreRefusedOneByOneAndTheRestGoesOn) {
  auto t7 = Connect(listener.Target());
  auto service = AcceptTcp();
  AcceptOpening(*service);
  t7->Write("0001 " + std::string(118, 'x') + "\n");  // one byte over what a block carries
  t7->Write("zz not a token\n");
  t7->Write("70000 too big a token\n");
  t7->Write("\n");
  t7->Write("0002 " + std::string(117, 'y') + "\r\n");
  t7->CloseInput();
  auto data = service->NextFrameOfType(FRAME_DATA, STEP_MS);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, DataPayload(2, std::string(117, 'y')));
  service->Send(ServiceFrame(FRAME_ACK, SEQ_INITIAL, data->seq));
  // The good line went through, but refused lines make it a failure, counted in the last line.
  EXPECT_EQ(t7->Wait(EXIT_MS), EXIT_FAILED) << t7->Stderr();
  EXPECT_TRUE(Contains(t7->Stderr(),
                       "t7: 1 block sent and acknowledged, 0 received; 3 lines "
                       "refused\n"))
      << t7->Stderr();
  EXPECT_TRUE(
      Contains(t7->Stderr(), "line 1: 118 bytes of data, but one block carries at most 117"))
      << t7->Stderr();
  EXPECT_TRUE(Contains(t7->Stderr(), "line 2: bad token 'zz'")) << t7->Stderr();
  EXPECT_TRUE(Contains(t7->Stderr(), "line 3: bad token '70000'")) << t7->Stderr();
  EXPECT_FALSE(Contains(t7->Stderr(), "line 4")) << t7->Stderr();
}

TEST_F(ConnectTest, HexModeReadsAndWritesTheDataAsHex) {
  auto t7 = Connect(listener.Target(), {"--hex"});
  auto service = AcceptTcp();
  AcceptOpening(*service);
  t7->Write("0007 48 69 00\n0008 4\n");
  auto data = service->NextFrameOfType(FRAME_DATA, STEP_MS);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, (Bytes{7, 0, 'H', 'i', 0}));
  service->Send(ServiceFrame(FRAME_DATA, SEQ_FIRST, data->seq, {0x34, 0x12, 0x00, 0xFF}));
  EXPECT_EQ(t7->ReadLine(STEP_MS), "0x1234\t00ff");
  t7->CloseInput();
  EXPECT_EQ(t7->Wait(EXIT_MS), EXIT_FAILED) << t7->Stderr();
  EXPECT_TRUE(Contains(t7->Stderr(), "line 2: bad hex data")) << t7->Stderr();
}

TEST_F(ConnectTest, InterruptedItStopsTheLinkAndReportsTheSignal) {
  auto t7 = Connect(listener.Target());
  auto service = AcceptTcp();
  AcceptOpening(*service);
  ASSERT_TRUE(t7->RunningAfter(STILL_MS));
  t7->Signal(SIGINT);
  EXPECT_EQ(t7->Wait(EXIT_MS), 128 + SIGINT);
  EXPECT_TRUE(Contains(t7->Stderr(), "t7: link stopped")) << t7->Stderr();
}

TEST_F(ConnectTest, WithoutAnInitRecordItNamesDbInitAndCreatesNoFile) {
  const std::string missing = dir.File("missing.db");
  Process none({T7_PROGRAM, "connect", "--db", missing, listener.Target()});
  none.CloseInput();
  EXPECT_EQ(none.Wait(EXIT_MS), EXIT_FAILED);
  EXPECT_TRUE(Contains(
      none.Stderr(), "no database at " + missing + "; create it with: t7 db init --db " + missing))
      << none.Stderr();
  EXPECT_NE(::access(missing.c_str(), F_OK), 0);

  const std::string other = dir.File("other.db");
  Process set({T7_PROGRAM, "db", "--db", other, "set", "7", "hex:00"});
  set.CloseInput();
  ASSERT_EQ(set.Wait(EXIT_MS), EXIT_OK);
  Process t7({T7_PROGRAM, "connect", "--db", other, listener.Target()});
  t7.CloseInput();
  EXPECT_EQ(t7.Wait(EXIT_MS), EXIT_FAILED);
  EXPECT_TRUE(Contains(t7.Stderr(), "no INIT record (0x14000006) in " + other +
                                        "; write the default one with: t7 db init --db " + other))
      << t7.Stderr();
}

TEST_F(ConnectTest, AnUnreachableTargetIsReportedInOneLine) {
  std::string target;
  {
    Listener closed;
    target = closed.Target();
  }
  Process t7({T7_PROGRAM, "connect", "--db", dbPath, target});
  t7.CloseInput();
  EXPECT_EQ(t7.Wait(EXIT_MS), EXIT_FAILED);
  EXPECT_TRUE(Contains(t7.Stderr(), "Connection refused")) << t7.Stderr();
}

TEST_F(ConnectTest, TheSerialPathWorksOverAPtyPair) {
  int master = -1;
  int slave = -1;
  std::string name;
  ASSERT_TRUE(test::OpenRawPty(&master, &slave, &name));
  Peer service(master);
  auto t7 = Connect("serial:" + name + ":19200", {"--init-flags", "0x0102"});
  const Frame init = AcceptOpening(service);
  ::close(slave);  // t7 has its own descriptor of the line by now
  ASSERT_EQ(init.payload.size(), TestInitRecord().size());
  EXPECT_EQ(init.payload[INIT_SPEED_OFFSET], 19);  // 19200 is entry 9 of the speed table
  EXPECT_EQ(init.payload[INIT_FLAGS_OFFSET], 0x02);
  EXPECT_EQ(init.payload[INIT_FLAGS_OFFSET + 1], 0x01);

  t7->Write("4 over the line\n");
  auto data = service.NextFrameOfType(FRAME_DATA, STEP_MS);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->payload, DataPayload(4, "over the line"));
  service.Send(ServiceFrame(FRAME_DATA, SEQ_FIRST, data->seq, DataPayload(5, "and back\r\n")));
  EXPECT_EQ(t7->ReadLine(STEP_MS), "0x0005\tand back\\x0d\\x0a");
  t7->CloseInput();
  EXPECT_EQ(t7->Wait(EXIT_MS), EXIT_OK) << t7->Stderr();
}

// TextUntil: what fd gives within timeoutMs, up to and with the first part; all of it when part
// does not come.
std::string TextUntil(int fd, const std::string& part, int timeoutMs) {
  std::string text;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (text.find(part) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char chunk[256];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// With standard error on a terminal (and standard input not), the status line names the link's
// state as the vocabulary's words have it: down before the first ACK, up after it.
TEST_F(ConnectTest, TheStatusLineNamesTheLinksState) {
  int master = -1;
  int slave = -1;
  std::string terminal;
  ASSERT_TRUE(test::OpenRawPty(&master, &slave, &terminal));
  Process t7({"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + terminal, T7_PROGRAM, "connect", "--db",
              dbPath, "--log", logPath, listener.Target()});
  ::close(slave);
  auto service = AcceptTcp();
  auto init = service->NextFrameOfType(FRAME_INIT, STEP_MS);
  ASSERT_TRUE(init);
  EXPECT_NE(TextUntil(master, "link down | in flight", STEP_MS).find("link down | in flight"),
            std::string::npos);
  service->Send(ServiceFrame(FRAME_ACK, SEQ_INITIAL, SEQ_INITIAL));
  EXPECT_NE(TextUntil(master, "link up | in flight", STEP_MS).find("link up | in flight"),
            std::string::npos);
  t7.CloseInput();
  EXPECT_EQ(t7.Wait(EXIT_MS), EXIT_OK);
  ::close(master);
}

TEST_F(ConnectTest, DbCommandsSetGetAndListRecords) {
  std::string out;
  std::string err;
  const std::string file = dir.File("record.bin");
  {
    std::ofstream f(file, std::ios::binary);
    f << std::string("\x00\x01Z", 3);
  }
  EXPECT_EQ(Db({"set", "7", "@" + file}), EXIT_OK);
  EXPECT_EQ(Db({"get", "0x7"}, &out), EXIT_OK);
  EXPECT_EQ(out, "hex:00015a\n");
  EXPECT_EQ(Db({"set", "7", "hex:ab cd"}), EXIT_OK);
  EXPECT_EQ(Db({"get", "7"}, &out), EXIT_OK);
  EXPECT_EQ(out, "hex:abcd\n");
  EXPECT_EQ(Db({"list"}, &out), EXIT_OK);
  EXPECT_EQ(out, "0x00000007\t2 bytes\n0x14000006\t60 bytes\n");

  EXPECT_EQ(Db({"get", "8"}, &out, &err), EXIT_FAILED);
  EXPECT_TRUE(Contains(err, "no record 0x00000008")) << err;
  EXPECT_EQ(Db({"set", "0x1g", "hex:00"}, &out, &err), EXIT_USAGE);
  EXPECT_TRUE(Contains(err, "bad record id '0x1g'")) << err;
  EXPECT_EQ(Db({"set", "1", "hex:0"}, &out, &err), EXIT_USAGE);
  EXPECT_EQ(Db({"set", "1", "plain"}, &out, &err), EXIT_USAGE);
  EXPECT_EQ(Db({"set", "1", "@" + dir.File("missing")}, &out, &err), EXIT_USAGE);
  EXPECT_TRUE(Contains(err, "cannot read")) << err;
}

TEST_F(ConnectTest, DbUsesTheUsersDataFolderByDefault) {
  Process set({T7_PROGRAM, "db", "set", "1", "hex:01"}, {"XDG_DATA_HOME=" + dir.File("data")});
  set.CloseInput();
  EXPECT_EQ(set.Wait(EXIT_MS), EXIT_OK) << set.Stderr();
  std::ifstream created(dir.File("data/t7/t7.db"));
  EXPECT_TRUE(created.good());
}

}  // namespace
}  // namespace t7::test
