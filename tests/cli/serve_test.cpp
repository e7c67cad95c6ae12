// t7 serve on one link of its own: on stdio, as inetd or a socket unit would start it (a
// socketpair here), and on a serial line (a pty pair).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <thread>

#include "cli_fixture.h"
#include "link/constants.h"

namespace t7::test {
namespace {

constexpr int STEP_MS = 5000;
constexpr int POLL_MS = 10;
constexpr std::size_t INIT_BYTES = 64;

int WaitExit(pid_t pid, int timeoutMs) {
  for (int waited = 0; waited < timeoutMs; waited += POLL_MS) {
    int raw = 0;
    if (::waitpid(pid, &raw, WNOHANG) == pid) return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// ExpectEchoLink: the module's side of an opening and one block, echoed.
void ExpectEchoLink(Peer& module) {
  module.Send(ModuleFrame(FRAME_INIT, SEQ_INITIAL, SEQ_INITIAL, Bytes(INIT_BYTES, 0)));
  EXPECT_TRUE(module.NextFrameOfType(FRAME_ACK, STEP_MS));
  const Bytes payload = DataPayload(7, "over one link");
  module.Send(ModuleFrame(FRAME_DATA, SEQ_FIRST, SEQ_INITIAL, payload));
  const auto echo = module.NextFrameOfType(FRAME_DATA, STEP_MS);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->payload, payload);
  // The echo acknowledged: the link holds nothing, so a stop drains it at once.
  module.Send(ModuleFrame(FRAME_ACK, SEQ_FIRST, echo->seq, {}));
}

TEST(ServeVerb, OnASerialLineItServesOneLink) {
  int master = -1;
  int slave = -1;
  std::string name;
  ASSERT_TRUE(OpenRawPty(&master, &slave, &name));
  Peer module(master);
  Process serve(
      {T7_PROGRAM, "serve", "--listen", "serial:" + name + ",baud=19200", "--drain", "1"});
  ASSERT_TRUE(serve.RunningAfter(POLL_MS * 20)) << serve.Stderr();
  ::close(slave);  // the service has the line open by now
  ExpectEchoLink(module);
  EXPECT_TRUE(Contains(serve.Stderr(), "serving one link on serial:")) << serve.Stderr();
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(EXIT_MS), 0);  // SIGTERM is the orderly stop: the link drained
}

TEST(ServeVerb, OnStdioItServesOneLinkAndEndsWithIt) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(pair[1], STDIN_FILENO);
    ::dup2(pair[1], STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDERR_FILENO);
    ::execl(T7_PROGRAM, T7_PROGRAM, "serve", "--listen", "stdio", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pair[1]);
  Peer module(pair[0]);
  ExpectEchoLink(module);
  module.Close();
  EXPECT_EQ(WaitExit(pid, STEP_MS), EXIT_OK);
}

// LinePair: two pty pairs whose masters the test joins, as a null-modem cable joins two
// serial ports: what one side's slave writes, the other's reads.
class LinePair {
 public:
  LinePair() {
    for (auto& end : ends_) {
      ok_ = ok_ && OpenRawPty(&end.master, &end.slave, &end.name);
    }
    if (ok_) relay_ = std::thread([this] { Relay(); });
  }
  ~LinePair() {
    stop_ = true;
    if (relay_.joinable()) relay_.join();
    for (auto& end : ends_) {
      if (end.master >= 0) ::close(end.master);
      if (end.slave >= 0) ::close(end.slave);
    }
  }
  LinePair(const LinePair&) = delete;
  LinePair& operator=(const LinePair&) = delete;
  bool ok() const { return ok_; }
  const std::string& Name(std::size_t side) const { return ends_[side].name; }

 private:
  struct End {
    int master = -1;
    int slave = -1;  // held open, so that a master never sees its line hung up
    std::string name;
  };
  void Relay() {
    constexpr int RELAY_POLL_MS = 20;
    std::array<pollfd, 2> fds{};
    for (std::size_t i = 0; i < fds.size(); ++i) fds[i] = {ends_[i].master, POLLIN, 0};
    std::array<std::uint8_t, 4096> buffer{};
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), RELAY_POLL_MS) <= 0) continue;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        const ssize_t got = ::read(ends_[i].master, buffer.data(), buffer.size());
        if (got <= 0) continue;
        const int to = ends_[1 - i].master;
        for (ssize_t at = 0; at < got;) {
          const ssize_t put = ::write(to, buffer.data() + at, static_cast<std::size_t>(got - at));
          if (put <= 0) break;
          at += put;
        }
      }
    }
  }
  std::array<End, 2> ends_;
  bool ok_ = true;
  std::atomic<bool> stop_{false};
  std::thread relay_;
};

// The line outlives its clients: a second client on it starts the link afresh, and its blocks
// are acknowledged as the first one's were.
// ConnectTo: a TCP connection to a server's "tcp:127.0.0.1:PORT"; -1 when refused.
int ConnectTo(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port =
      htons(static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1))));
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// A backend that says its last blocks and goes: they reach the client, and its link ends once
// they are acknowledged. Here the client acknowledges them on a block of its own, which leaves
// the link owing it an acknowledgement: the link ends once that has gone too.
TEST(ServeVerb, ABackendsLastBlocksReachTheClientAndThenItsLinkEnds) {
  // Two Block records (tokens 7 and 8), after the backend's start time.
  Server serve({"serve", "--backend",
                "exec:sleep 0.5; printf '\\000\\005\\000\\000\\007hi\\000\\005\\000\\000\\010ho'"});
  const int fd = ConnectTo(serve.Address());
  ASSERT_GE(fd, 0);
  Peer module(fd);
  module.Send(ModuleFrame(FRAME_INIT, SEQ_INITIAL, SEQ_INITIAL, Bytes(INIT_BYTES, 0)));
  const auto first = module.NextFrameOfType(FRAME_DATA, STEP_MS);
  const auto second = module.NextFrameOfType(FRAME_DATA, STEP_MS);
  ASSERT_TRUE(first && second) << serve.process().Stderr();
  EXPECT_EQ(first->payload, DataPayload(7, "hi"));
  EXPECT_EQ(second->payload, DataPayload(8, "ho"));
  module.Send(ModuleFrame(FRAME_DATA, SEQ_FIRST, second->seq, DataPayload(1, "thanks")));
  const std::string ended = "connection 1 ended: the backend exec:";
  for (int waited = 0; waited < STEP_MS && !Contains(serve.process().Stderr(), ended);
       waited += POLL_MS) {
    serve.process().RunningAfter(POLL_MS);
  }
  EXPECT_TRUE(Contains(serve.process().Stderr(), ended)) << serve.process().Stderr();
  serve.process().Signal(SIGTERM);
  EXPECT_EQ(serve.process().Wait(EXIT_MS), 0);
}

TEST_F(CliTest, OnASerialLineOneClientFollowsAnother) {
  LinePair line;
  ASSERT_TRUE(line.ok());
  Process serve({T7_PROGRAM, "serve", "--listen", "serial:" + line.Name(0) + ",baud=115200"});
  ASSERT_TRUE(serve.RunningAfter(POLL_MS * 20)) << serve.Stderr();
  const std::string client = "serial:" + line.Name(1) + ",baud=115200";
  for (const int lines : {30, 5}) {
    std::string input;
    for (int i = 1; i <= lines; ++i)
      input += std::to_string(i) + " line " + std::to_string(i) + "\n";
    const RunResult run = Connect(client, input, {"--linger", "0.5"});
    EXPECT_EQ(run.status, EXIT_OK) << run.err << serve.Stderr();
    EXPECT_TRUE(Contains(run.err, std::to_string(lines) + " blocks sent and acknowledged, " +
                                      std::to_string(lines) + " received"))
        << run.err;
  }
  serve.Signal(SIGTERM);
  serve.Wait(EXIT_MS);
}

}  // namespace
}  // namespace t7::test
