// The line between a client and a service on the real clock, over TCP on 127.0.0.1: a side that
// writes faster than the line carries, or than the far side reads, is held back, and every byte
// still arrives, in order.
#include "line/line_joint.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "event_doubles.h"
#include "runtime/asio_loop.h"
#include "runtime/tcp_channel.h"

namespace t7::line {
namespace {

using Bytes = std::vector<std::uint8_t>;
using asio::ip::tcp;

constexpr std::size_t BACKLOG_LIMIT = 8 * 1024;
constexpr std::size_t READ_CHUNK = 4096;  // what one read of a channel may add past the limit
constexpr std::size_t TOTAL = 256 * 1024;
constexpr std::uint32_t LINE_BPS = 4000000;  // 500 kB/s: the whole transfer in about half a second
constexpr std::uint64_t PUMP_MS = 1;
constexpr std::uint64_t HOLD_MS = 300;  // the reader that does not read, for this long
constexpr std::uint64_t BOUND_MS = 5000;
constexpr int SMALL_BUFFER = 16384;  // socket buffers, so that the system holds little itself

// End: the test's own plain socket at one end, written and read without blocking.
struct End {
  int fd = -1;
  std::size_t written = 0;
  Bytes received;
  ~End() {
    if (fd >= 0) ::close(fd);
  }
  void WriteSome(const Bytes& data) {
    while (written < data.size()) {
      const ssize_t sent = ::send(fd, data.data() + written, data.size() - written, MSG_DONTWAIT);
      if (sent <= 0) return;
      written += static_cast<std::size_t>(sent);
    }
  }
  void ReadSome() {
    std::uint8_t buffer[READ_CHUNK];
    for (;;) {
      const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got <= 0) return;
      received.insert(received.end(), buffer, buffer + got);
    }
  }
};

template <typename Socket>
void ShrinkBuffers(Socket& socket) {
  socket.set_option(asio::socket_base::send_buffer_size(SMALL_BUFFER));
  socket.set_option(asio::socket_base::receive_buffer_size(SMALL_BUFFER));
}

class LineJointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const tcp::endpoint any(asio::ip::address_v4::loopback(), 0);
    tcp::acceptor front(loop.Context(), any);
    tcp::acceptor back(loop.Context(), any);

    tcp::socket client(loop.Context());
    client.connect(front.local_endpoint());
    tcp::socket accepted = front.accept();
    tcp::socket target(loop.Context());
    target.connect(back.local_endpoint());
    tcp::socket service = back.accept();
    for (tcp::socket* socket : {&client, &accepted, &target, &service}) {
      socket->set_option(tcp::no_delay(true));
      ShrinkBuffers(*socket);
    }
    clientEnd.fd = client.release();
    serviceEnd.fd = service.release();

    LineConfig config;
    config.bitsPerSecond = LINE_BPS;
    config.latency = 5 * NANOS_PER_MS;
    joint = std::make_unique<LineJoint>(
        loop, config, runtime::AdoptTcpSocket(loop, std::move(accepted)),
        runtime::AdoptTcpSocket(loop, std::move(target)), BACKLOG_LIMIT);
    joint->Start([this](const std::string& why) { ended = why; });
    for (std::size_t i = 0; i < TOTAL; ++i)
      data.push_back(static_cast<std::uint8_t>(i * 7 + i / 251));
  }
  void TearDown() override { loop.CancelTimer(pump); }

  // Runs with `step` every millisecond until done or the bound; the backlogs are sampled.
  bool RunUntil(const std::function<void()>& step, const std::function<bool()>& done) {
    loop.CancelTimer(pump);
    pump = loop.StartTimer(PUMP_MS, true, [this, step] {
      step();
      maxToTarget = std::max(maxToTarget, joint->BacklogToTarget());
      maxToClient = std::max(maxToClient, joint->BacklogToClient());
    });
    return loop.RunUntil(done, BOUND_MS);
  }

  runtime::AsioLoop loop;
  End clientEnd;
  End serviceEnd;
  std::unique_ptr<LineJoint> joint;
  std::string ended;
  Bytes data;
  runtime::TimerId pump = runtime::NO_TIMER;
  std::size_t maxToTarget = 0;
  std::size_t maxToClient = 0;
};

TEST_F(LineJointTest, AClientFasterThanTheLineIsReadOnlyAsTheLineCarries) {
  EXPECT_TRUE(RunUntil(
      [this] {
        clientEnd.WriteSome(data);
        serviceEnd.ReadSome();
      },
      [this] { return serviceEnd.received.size() >= TOTAL; }));
  EXPECT_LE(maxToTarget, BACKLOG_LIMIT + READ_CHUNK);
  EXPECT_GT(maxToTarget, BACKLOG_LIMIT / 2) << "the line was kept busy";
  EXPECT_TRUE(serviceEnd.received == data) << "every byte arrives, in order";
  EXPECT_EQ(ended, "");
}

TEST_F(LineJointTest, AClientThatDoesNotReadHoldsTheServiceBack) {
  const std::uint64_t until = loop.Now() + HOLD_MS;
  RunUntil([this] { serviceEnd.WriteSome(data); }, [&] { return loop.Now() >= until; });
  EXPECT_LE(maxToClient, BACKLOG_LIMIT + READ_CHUNK);
  EXPECT_LT(serviceEnd.written, TOTAL) << "the service's writes are held back";

  EXPECT_TRUE(RunUntil(
      [this] {
        serviceEnd.WriteSome(data);
        clientEnd.ReadSome();
      },
      [this] { return clientEnd.received.size() >= TOTAL; }));
  EXPECT_LE(maxToClient, BACKLOG_LIMIT + READ_CHUNK);
  EXPECT_TRUE(clientEnd.received == data) << "every byte arrives, in order";
}

// Both sides are the test's own channels on a loop that counts its timers: a side held back by a
// peer that does not read costs no timer while it waits, and goes on as soon as the peer reads.
TEST(LineJointEvents, ASideHeldBackIsWokenByThePeersReadsNotByPolls) {
  constexpr std::uint32_t FAST_BPS = 8000000;  // the line drains in a few ms
  constexpr std::size_t SEND_CHUNK = 1024;
  constexpr std::uint64_t SETTLE_MS = 100;
  constexpr std::uint64_t UNREAD_MS = 1000;
  service::testing::CountingLoop loop;
  auto client = std::make_unique<service::testing::ClientChannel>(loop, "client");
  auto target = std::make_unique<service::testing::ClientChannel>(loop, "service");
  service::testing::ClientChannel& from = *client;
  service::testing::ClientChannel& to = *target;
  LineConfig config;
  config.bitsPerSecond = FAST_BPS;
  LineJoint joint(loop, config, std::move(client), std::move(target), BACKLOG_LIMIT);
  joint.Start([](const std::string&) {});

  Bytes sent;
  for (std::size_t i = 0; i < 2 * BACKLOG_LIMIT; ++i) sent.push_back(static_cast<std::uint8_t>(i));
  for (std::size_t at = 0; at < sent.size(); at += SEND_CHUNK) {
    from.Send(Bytes(sent.begin() + static_cast<std::ptrdiff_t>(at),
                    sent.begin() + static_cast<std::ptrdiff_t>(at + SEND_CHUNK)));
  }
  loop.inner.RunFor(SETTLE_MS);
  ASSERT_TRUE(from.ReadingPaused()) << "the service has not read the line's bytes";
  const std::size_t firedBefore = loop.fired;
  loop.inner.RunFor(UNREAD_MS);
  EXPECT_EQ(loop.fired - firedBefore, 0u) << "timers run while the service read nothing";

  Bytes received = to.Take();
  loop.inner.RunFor(0);  // what the loop does now, no time passing
  EXPECT_GT(joint.BacklogToTarget(), 0u) << "the service's read lets the client be read at once";
  loop.inner.RunFor(SETTLE_MS);
  const Bytes rest = to.Take();
  received.insert(received.end(), rest.begin(), rest.end());
  EXPECT_TRUE(received == sent) << "every byte arrives, in order";
}

}  // namespace
}  // namespace t7::line
