// The real channels: TCP to a listener on 127.0.0.1, a serial line on a pty pair, a child process.
#include "runtime/channel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "runtime/asio_loop.h"
#include "runtime/tcp_channel.h"
#include "service_double.h"

namespace t7::runtime {
namespace {

using test::Bytes;
using test::Listener;
using test::Peer;

// Exercises channels over real descriptors: loopback TCP, a pty pair and child processes, with the
// test playing the far end. The fixture installs its handlers and starts the channel; after that,
// received and ends fill as the loop runs, so a test drives the loop with RunUntil or Settle and
// then compares. The TCP cases run twice, once on a dialled socket and once on an adopted one.
// Where the far end must read while the loop writes, it does so on a thread of its own.
constexpr std::uint64_t BOUND_MS = 5000;
constexpr int PEER_WAIT_MS = 5000;
constexpr std::uint64_t SETTLE_MS = 100;

// ChannelFixture: an opened channel with what it delivered and how it ended.
class ChannelFixture : public ::testing::Test {
 protected:
  void Open(const std::string& target) {
    std::string error;
    channel = OpenChannel(loop, target, &error);
    ASSERT_TRUE(channel) << error;
    Attach();
  }
  // The handlers go in before Start, so nothing the channel delivers or reports from then on is
  // missed. They capture the fixture and append to its members.
  void Attach() {
    channel->SetDataHandler([this](const std::uint8_t* bytes, std::size_t count) {
      received.insert(received.end(), bytes, bytes + count);
    });
    channel->SetEndHandler([this](const std::string& text) { ends.push_back(text); });
    channel->Start();
  }
  // Stops as soon as done holds; the result is false when the bound passes first.
  bool RunUntil(const std::function<bool()>& done) { return loop.RunUntil(done, BOUND_MS); }
  // The condition never holds, so the loop runs for the full 100 ms. That gives an unwanted
  // delivery or report time to show up before a test asserts there was none.
  void Settle() {
    loop.RunUntil([] { return false; }, SETTLE_MS);
  }
  bool Write(const std::string& text) {
    return channel->Write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  }
  std::string Received() const { return std::string(received.begin(), received.end()); }

  // Declared before channel, so it is destroyed after the channel that runs on it.
  AsioLoop loop;
  std::unique_ptr<Channel> channel;
  Bytes received;
  // One entry for each call of the end handler, so a repeated report shows up as a second entry.
  std::vector<std::string> ends;
};

// Reads exactly count bytes from fd within the bound.
Bytes ReadExactly(int fd, std::size_t count) {
  Bytes out;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(PEER_WAIT_MS);
  std::uint8_t buffer[65536];
  while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
    // Asks for no more than is still missing, so later bytes stay in the descriptor. For 100000
    // bytes the first read asks for 65536 and, if that comes back full, the second for 34464.
    const ssize_t got = ::read(fd, buffer, std::min(sizeof buffer, count - out.size()));
    if (got > 0) out.insert(out.end(), buffer, buffer + got);
    // Zero is the end of input: the short result is returned and the caller's comparison fails on
    // it. An error, -1, leads to another try until the deadline.
    if (got == 0) break;
  }
  return out;
}

// How the channel's socket came to be: dialled by OpenChannel, or accepted and adopted.
enum class TcpSide { kDialled, kAdopted };

const char* SideName(TcpSide side) {
  return side == TcpSide::kDialled ? "Dialled" : "Adopted";
}

// Googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TcpSide. Failure messages then show the side by name.
void PrintTo(TcpSide side, std::ostream* out) {
  *out << SideName(side);
}

// Connects a plain socket to 127.0.0.1:port; -1 on failure.
int ConnectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Every case runs on both sides: the channel must not care who opened the connection.
class TcpChannelTest : public ChannelFixture, public ::testing::WithParamInterface<TcpSide> {
 protected:
  void SetUp() override {
    if (GetParam() == TcpSide::kDialled) {
      Open(listener.Target());
      const int fd = listener.Accept(PEER_WAIT_MS);
      ASSERT_GE(fd, 0);
      peer = std::make_unique<Peer>(fd);
      return;
    }
    using asio::ip::tcp;
    // Port 0 lets the system pick a free port, which is read back for the connect below.
    tcp::acceptor acceptor(loop.Context(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // One thread can play both ends: the kernel completes the connection in the listening socket's
    // queue, so this blocking connect returns before accept is called.
    const int fd = ConnectTo(acceptor.local_endpoint().port());
    ASSERT_GE(fd, 0);
    peer = std::make_unique<Peer>(fd);
    tcp::socket socket = acceptor.accept();
    // Has to be read before the socket is moved into the channel.
    peerPort = socket.remote_endpoint().port();
    channel = AdoptTcpSocket(loop, std::move(socket));
    Attach();
  }
  Listener listener;
  std::unique_ptr<Peer> peer;
  // Set on the adopted side only; on the dialled side the expected name comes from listener.
  std::uint16_t peerPort = 0;
};

INSTANTIATE_TEST_SUITE_P(BothSides, TcpChannelTest,
                         ::testing::Values(TcpSide::kDialled, TcpSide::kAdopted),
                         [](const ::testing::TestParamInfo<TcpSide>& param) {
                           // This becomes part of the test's name, where googletest takes only
                           // letters, digits and underscores.
                           return SideName(param.param);
                         });

TEST_P(TcpChannelTest, IsANetworkChannelNamedByItsFarEnd) {
  EXPECT_EQ(channel->Kind(), ChannelKind::kNetwork);
  const std::string expected = GetParam() == TcpSide::kDialled
                                   ? listener.Target()
                                   : "tcp:127.0.0.1:" + std::to_string(peerPort);
  EXPECT_EQ(channel->Name(), expected);
}

TEST_P(TcpChannelTest, ManyWritesArriveWholeAndInOrder) {
  constexpr std::size_t WRITES = 300;
  // More in all than the system's socket buffers take while the peer reads nothing.
  constexpr std::size_t SIZE = 64 * 1024;
  Bytes expected;
  for (std::size_t i = 0; i < WRITES; ++i) {
    // The fill is the low byte of the index and the first byte its high part, so all 300 chunks
    // differ. Chunks 1 and 257 are both filled with 0x01, but begin with 0 and 1. A lost or
    // swapped chunk therefore breaks the comparison.
    Bytes chunk(SIZE, static_cast<std::uint8_t>(i));
    chunk[0] = static_cast<std::uint8_t>(i >> 8);
    expected.insert(expected.end(), chunk.begin(), chunk.end());
    ASSERT_TRUE(channel->Write(chunk.data(), chunk.size()));
  }
  // Proves that a queue has built up in the channel; without one the test would not cover the
  // sending of queued bytes.
  EXPECT_GT(channel->BytesWaiting(), 0u);
  // The peer reads on its own thread while the loop writes.
  Bytes got;
  std::thread reader([&] { got = ReadExactly(peer->fd(), expected.size()); });
  EXPECT_TRUE(RunUntil([&] { return channel->BytesWaiting() == 0; }));
  // An empty queue means that the system has the last bytes, not that the peer has read them. The
  // join waits for the reader to finish and orders its writes to got before the comparison.
  reader.join();
  EXPECT_EQ(got, expected);
}

// A writer that waits for room is told when the peer has taken the queue down to its mark.
TEST_P(TcpChannelTest, AWatchedChannelReportsWrittenOnceThePeerHasTakenItsBytes) {
  constexpr std::size_t SIZE = 48 * 1024 * 1024;  // more than the socket buffers hold
  const Bytes bytes(SIZE, 0x5A);
  std::size_t reports = 0;
  // Starts at SIZE, so that the check for 0 at the end cannot pass without a report.
  std::size_t waitingThen = SIZE;
  channel->SetWrittenHandler([&] {
    ++reports;
    waitingThen = channel->BytesWaiting();
  });
  ASSERT_TRUE(channel->Write(bytes.data(), bytes.size()));
  ASSERT_GT(channel->BytesWaiting(), 0u);
  channel->WatchWritten(0);
  // This wait is meant to time out: with the queue still above the mark of 0, no report may come.
  EXPECT_FALSE(loop.RunUntil([&] { return reports > 0; }, SETTLE_MS)) << "the peer reads nothing";
  std::thread reader([&] { ReadExactly(peer->fd(), SIZE); });
  EXPECT_TRUE(RunUntil([&] { return reports > 0; }));
  reader.join();
  EXPECT_EQ(reports, 1u);
  EXPECT_EQ(waitingThen, 0u);
}

TEST_P(TcpChannelTest, ReceivedBytesReachTheHandler) {
  peer->Send({'Z', 0x0D, 0x00, 0xFF});
  EXPECT_TRUE(RunUntil([&] { return received.size() == 4; }));
  EXPECT_EQ(received, (Bytes{'Z', 0x0D, 0x00, 0xFF}));
}

TEST_P(TcpChannelTest, ThePeerClosingEndsTheChannelOnceAndWritesAreRefused) {
  peer->Send({1, 2});
  peer->Close();
  EXPECT_TRUE(RunUntil([&] { return !ends.empty(); }));
  // The loop goes on after the first report, so that a second one would be caught by the
  // comparison with exactly one end.
  Settle();
  EXPECT_EQ(received, (Bytes{1, 2}));  // what came before the end is delivered first
  EXPECT_EQ(ends, (std::vector<std::string>{TEXT_REMOTE_CLOSED}));
  EXPECT_FALSE(channel->IsOpen());
  EXPECT_FALSE(Write("late"));
}

TEST_P(TcpChannelTest, CloseOfOurOwnIsNotReportedAsAnEnd) {
  channel->Close();
  Settle();
  EXPECT_TRUE(ends.empty());
  EXPECT_FALSE(Write("x"));
}

TEST_P(TcpChannelTest, PausedReadingHoldsInputAndDropInputDiscardsIt) {
  channel->PauseReading();
  peer->Send({'o', 'l', 'd'});
  Settle();
  EXPECT_TRUE(received.empty());
  peer->Send({'o', 'l', 'd'});
  // The bytes must have arrived before DropInput runs; any still on their way would count as new
  // input and be delivered after the resume.
  Settle();
  channel->DropInput();
  channel->ResumeReading();
  peer->Send({'n', 'e', 'w'});
  EXPECT_TRUE(RunUntil([&] { return received.size() >= 3; }));
  // Three bytes would also be reached by a leftover "old"; running on lets whatever follows
  // arrive, so the comparison sees it.
  Settle();
  EXPECT_EQ(Received(), "new");

  channel->PauseReading();
  peer->Send({'h', 'e', 'l', 'd'});
  Settle();
  EXPECT_EQ(Received(), "new");
  channel->ResumeReading();
  // Three bytes of "new" and four of "held": a pause without DropInput loses nothing.
  EXPECT_TRUE(RunUntil([&] { return received.size() == 7; }));
  EXPECT_EQ(Received(), "newheld");
}

TEST(TcpChannelOpenTest, ARefusedConnectionIsReportedWithTheSystemsText) {
  std::uint16_t port;
  {
    // Lives only for this block, so the port it was given has no listener any more when the
    // channel dials it.
    Listener closed;
    port = closed.port();
  }
  AsioLoop loop;
  std::string error;
  EXPECT_FALSE(OpenChannel(loop, "tcp:127.0.0.1:" + std::to_string(port), &error));
  EXPECT_NE(error.find("Connection refused"), std::string::npos) << error;
}

TEST(ChannelTargetTest, MalformedTargetsAreRefusedWithAReason) {
  // Port 65536 is one past the 16-bit range. The last target is well formed and fails only when
  // its device is opened.
  const char* targets[] = {"",
                           "udp:1.2.3.4:5",
                           "tcp:",
                           "tcp:127.0.0.1",
                           "tcp::5",
                           "tcp:127.0.0.1:0",
                           "tcp:127.0.0.1:65536",
                           "tcp:127.0.0.1:x",
                           "serial:",
                           "serial:/dev/ttyS0:0",
                           "exec:",
                           "serial:/nonexistent/tty"};
  AsioLoop loop;
  for (const char* target : targets) {
    std::string error;
    EXPECT_FALSE(OpenChannel(loop, target, &error)) << target;
    EXPECT_FALSE(error.empty()) << target;
  }
}

// A pty pair: the test holds the master, the channel opens the slave as its serial device.
class SerialChannelTest : public ChannelFixture {
 protected:
  void SetUp() override {
    // The slave is kept open, so that the line stays up while the channel opens it again.
    ASSERT_TRUE(test::OpenRawPty(&master, &slaveFd, &slaveName));
  }
  // The channel goes first, while both ends of the line are still open. A test that closes a
  // descriptor itself sets it to -1, because closing the number again could hit a descriptor
  // opened since.
  void TearDown() override {
    channel.reset();
    if (master >= 0) ::close(master);
    if (slaveFd >= 0) ::close(slaveFd);
  }
  int master = -1;
  int slaveFd = -1;
  std::string slaveName;
};

TEST_F(SerialChannelTest, BytesGoBothWaysUnchangedAtTheGivenSpeed) {
  Open("serial:" + slaveName + ":19200");
  EXPECT_EQ(channel->Kind(), ChannelKind::kSerial);
  EXPECT_EQ(channel->LineSpeed(), 19200u);
  // Bytes that a terminal would translate or act on: CR, LF, XON, XOFF, ^C, NUL.
  const Bytes special = {0x0D, 0x0A, 0x11, 0x13, 0x03, 0x00, 0x5A, 0xFF};
  ASSERT_TRUE(channel->Write(special.data(), special.size()));
  EXPECT_TRUE(RunUntil([&] { return channel->BytesWaiting() == 0; }));
  EXPECT_EQ(ReadExactly(master, special.size()), special);
  ASSERT_EQ(::write(master, special.data(), special.size()), static_cast<ssize_t>(special.size()));
  EXPECT_TRUE(RunUntil([&] { return received.size() == special.size(); }));
  EXPECT_EQ(received, special);
}

TEST_F(SerialChannelTest, TheSpeedDefaultsTo57600) {
  Open("serial:" + slaveName);
  EXPECT_EQ(channel->LineSpeed(), DEFAULT_SERIAL_BAUD);
}

TEST_F(SerialChannelTest, HangingUpTheLineEndsTheChannelWithTheSystemsText) {
  Open("serial:" + slaveName);
  ::close(slaveFd);
  slaveFd = -1;
  ::close(master);
  // With its last master descriptor closed, the slave side is hung up, and that is what the
  // channel has to notice.
  master = -1;
  EXPECT_TRUE(RunUntil([&] { return !ends.empty(); }));
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_FALSE(ends[0].empty());
  EXPECT_FALSE(channel->IsOpen());
}

TEST_F(ChannelFixture, ExecChannelTalksToTheChildsStandardInputAndOutput) {
  Open("exec:cat");
  EXPECT_EQ(channel->Kind(), ChannelKind::kNetwork);
  ASSERT_TRUE(Write("round trip\n"));
  // cat copies its input as it comes, so the line returns while the child's input is still open.
  EXPECT_TRUE(RunUntil([&] { return Received() == "round trip\n"; }));
}

TEST_F(ChannelFixture, ExecChannelEndsWhenTheChildExits) {
  Open("exec:printf 'last words'");
  EXPECT_TRUE(RunUntil([&] { return !ends.empty(); }));
  // The loop is not run again after the end was seen, so the child's output must have been
  // delivered before the end was reported.
  EXPECT_EQ(Received(), "last words");
  // Exit status 0 adds nothing to the text, unlike the failures in the next test.
  EXPECT_EQ(ends, (std::vector<std::string>{TEXT_REMOTE_CLOSED}));
}

// A command that fails says how in the channel's end.
TEST_F(ChannelFixture, AFailedCommandsEndGivesItsExit) {
  // A shell interprets these commands: it reports 127 for a program it cannot find, and $$ is its
  // own process id, so the last command kills the shell itself.
  const struct {
    std::string command;
    std::string end;
  } cases[] = {
      {"exit 3", std::string(TEXT_REMOTE_CLOSED) + "; its command exited with status 3"},
      {"/nonexistent/prog 2>/dev/null", std::string(TEXT_REMOTE_CLOSED) +
                                            "; its command exited with status 127 (not found, "
                                            "or it could not be run)"},
      {"kill -KILL $$", std::string(TEXT_REMOTE_CLOSED) + "; its command was killed by signal 9"},
  };
  for (const auto& c : cases) {
    // Open replaces the channel but leaves ends alone; without this the previous case's end would
    // satisfy the wait at once.
    ends.clear();
    Open("exec:" + c.command);
    EXPECT_TRUE(RunUntil([&] { return !ends.empty(); })) << c.command;
    EXPECT_EQ(ends, (std::vector<std::string>{c.end})) << c.command;
  }
}

TEST_F(ChannelFixture, ClosingAnExecChannelEndsAndReapsItsChild) {
  // exec puts sleep in the shell's place under the same process id, so the number printed by echo
  // stays that of the child to watch.
  Open("exec:echo $$; exec sleep 30");
  // Waits for the newline, since a partly received number would name some other process.
  ASSERT_TRUE(RunUntil([&] { return Received().find('\n') != std::string::npos; }));
  const pid_t child = static_cast<pid_t>(std::stol(Received()));
  // Signal 0 delivers nothing and only tells whether the process exists.
  ASSERT_EQ(::kill(child, 0), 0);
  // The loop does not run between this and the next check, so the child must be ended and reaped
  // by the time Close returns. A zombie would still make kill succeed.
  channel->Close();
  EXPECT_EQ(::kill(child, 0), -1);  // gone, and not left as a zombie
  EXPECT_EQ(errno, ESRCH);
  EXPECT_FALSE(Write("x"));
}

}  // namespace
}  // namespace t7::runtime
