// proxy_handshake.cpp: the PROXY header of an accepted connection, read by peeking, so that the
// bytes after it stay in the socket for the link.
#include "server/proxy_handshake.h"

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "runtime/tcp_channel.h"

namespace t7::service {
namespace {

constexpr char PREFIX_TCP[] = "tcp:";
constexpr std::uint64_t MS_PER_SECOND = 1000;

std::string Seconds(std::uint64_t ms) {
  return ms % MS_PER_SECOND == 0 ? std::to_string(ms / MS_PER_SECOND) + " s"
                                 : std::to_string(ms) + " ms";
}

}  // namespace

ProxyHandshake::ProxyHandshake(runtime::AsioLoop& loop, asio::ip::tcp::socket socket,
                               std::uint64_t timeLimitMs)
    : loop_(loop), socket_(std::move(socket)), timeLimitMs_(timeLimitMs) {
  asio::error_code ec;
  const auto peer = socket_.remote_endpoint(ec);
  peer_ = ec ? std::string("?") : runtime::DescribeEndpoint(peer);
}

ProxyHandshake::~ProxyHandshake() {
  *alive_ = false;
  loop_.CancelTimer(timer_);
}

void ProxyHandshake::Start(Done done) {
  done_ = std::move(done);
  timer_ = loop_.StartTimer(timeLimitMs_, false, [this] {
    timer_ = runtime::NO_TIMER;
    Finish(false, "no PROXY header within " + Seconds(timeLimitMs_));
  });
  Await();
}

void ProxyHandshake::Cancel() {
  done_ = {};
  loop_.CancelTimer(timer_);
  timer_ = runtime::NO_TIMER;
  asio::error_code ignored;
  socket_.close(ignored);
}

void ProxyHandshake::Await() {
  socket_.async_wait(asio::socket_base::wait_read, [this, alive = std::weak_ptr<bool>(alive_)](
                                                       const asio::error_code& ec) {
    if (alive.expired() || ec == asio::error::operation_aborted) return;
    if (ec) {
      Finish(false, "the connection failed before its PROXY header: " + ec.message());
      return;
    }
    OnReadable();
  });
}

// OnReadable: what has come is peeked at and the parser takes its header's part; only that part
// is read from the socket. A header still incomplete took everything peeked, so the next wait
// is for new bytes.
void ProxyHandshake::OnReadable() {
  std::array<std::uint8_t, PROXY_V2_MAX_BYTES> buffer{};
  const int fd = socket_.native_handle();
  const ssize_t peeked = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT);
  if (peeked == 0) {
    Finish(false, "the connection closed before its PROXY header");
    return;
  }
  if (peeked < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
      Await();
    } else {
      Finish(false,
             std::string("the connection failed before its PROXY header: ") + std::strerror(errno));
    }
    return;
  }
  const std::size_t taken = parser_.Push(buffer.data(), static_cast<std::size_t>(peeked));
  if (taken > 0 && ::recv(fd, buffer.data(), taken, MSG_DONTWAIT) != static_cast<ssize_t>(taken)) {
    Finish(false,
           std::string("the connection failed in its PROXY header: ") + std::strerror(errno));
    return;
  }
  switch (parser_.status()) {
    case ProxyStatus::kNeedMore:
      Await();
      return;
    case ProxyStatus::kRefused:
      Finish(false, parser_.error());
      return;
    case ProxyStatus::kDone:
      Finish(true, "");
      return;
  }
}

void ProxyHandshake::Finish(bool ok, const std::string& error) {
  loop_.CancelTimer(timer_);
  timer_ = runtime::NO_TIMER;
  Outcome outcome;
  outcome.ok = ok;
  outcome.peer = peer_;
  outcome.error = error;
  const ProxyHeader& header = parser_.header();
  outcome.proxied = ok && header.proxied;
  outcome.name = std::string(PREFIX_TCP) + (outcome.proxied ? header.source : peer_);
  if (!ok) {
    asio::error_code ignored;
    socket_.close(ignored);
  }
  // The last thing: done may destroy this handshake.
  Done done = std::move(done_);
  done_ = {};
  if (done) done(std::move(socket_), outcome);
}

}  // namespace t7::service
