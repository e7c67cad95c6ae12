// t7 serve on one link of its own: on stdio, as inetd or a socket unit would start it (a
// socketpair here), and on a serial line (a pty pair).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cli_fixture.h"
#include "link/frame.h"

namespace t7::test {
namespace {

constexpr int STEP_MS = 5000;
constexpr int POLL_MS = 10;
constexpr std::size_t INIT_BYTES = 64;

// ModuleFrame: a frame as the module builds it (the direction bit set).
Bytes ModuleFrame(std::uint8_t type, std::uint8_t seq, std::uint8_t ack, const Bytes& payload) {
  Bytes frame(payload.size() + FRAME_OVERHEAD);
  BuildFrame(frame.data(), type, seq, ack, payload.data(),
             static_cast<std::uint16_t>(payload.size()));
  return frame;
}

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
  EXPECT_EQ(echo->payload(), payload);
  // The echo acknowledged: the link holds nothing, so a stop drains it at once.
  module.Send(ModuleFrame(FRAME_ACK, SEQ_FIRST, echo->seq(), {}));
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

}  // namespace
}  // namespace t7::test
