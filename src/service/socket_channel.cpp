// socket_channel.cpp: the accepted side of a TCP connection as a channel.
#include "service/socket_channel.h"

#include <array>
#include <asio/write.hpp>
#include <charconv>
#include <deque>
#include <vector>

namespace t7::service {
namespace {

constexpr std::size_t READ_CHUNK = 4096;
constexpr char LOCALHOST[] = "localhost";
constexpr std::uint32_t PORT_MAX = 65535;

class SocketChannel final : public runtime::Channel {
 public:
  SocketChannel(runtime::AsioLoop& loop, asio::ip::tcp::socket socket)
      : Channel(loop), socket_(std::move(socket)) {
    // The name is fixed here because a closed socket has no remote endpoint to ask for. The peer
    // may already be gone, so the lookup takes an error code instead of throwing.
    asio::error_code ec;
    const auto peer = socket_.remote_endpoint(ec);
    name_ = ec ? std::string("tcp:?") : "tcp:" + Describe(peer);
  }
  ~SocketChannel() override { Close(); }

  void Start() override { ReadMore(); }

  bool Write(const std::uint8_t* bytes, std::size_t count) override {
    if (!IsOpen()) return false;
    if (count == 0) return true;
    // The bytes are copied because the write finishes after this call returns. Appending to a
    // deque leaves its other elements in place, so the block now being sent does not move.
    queue_.emplace_back(bytes, bytes + count);
    // Counts whole blocks, the one being sent included: after writes of 100 and 50 bytes it is
    // 150, and falls to 50 only when the first block is complete.
    waiting_ += count;
    if (!writing_) WriteNext();
    return true;
  }
  std::size_t BytesWaiting() const override { return waiting_; }
  void Close() override {
    // Makes a second call harmless, such as the destructor's after an explicit Close.
    if (closed_) return;
    closed_ = true;
    queue_.clear();
    waiting_ = 0;
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }
  bool IsOpen() const override { return !closed_ && !Ended(); }
  runtime::ChannelKind Kind() const override { return runtime::ChannelKind::kNetwork; }
  std::string Name() const override { return name_; }

 private:
  void Fail(const asio::error_code& error) {
    // Closing from this side aborts the pending read and write, and those completions must not be
    // reported as an end of the connection.
    if (closed_ || error == asio::error::operation_aborted) return;
    ReportEnd(error == asio::error::eof ? std::string(runtime::TEXT_REMOTE_CLOSED)
                                        : error.message());
    queue_.clear();
    waiting_ = 0;
  }

  // One read is pending at a time, and the next starts only after Deliver returns, because it
  // overwrites buffer_.
  void ReadMore() {
    if (!IsOpen()) return;
    socket_.async_read_some(
        asio::buffer(buffer_),
        [this, alive = AliveToken()](const asio::error_code& error, std::size_t count) {
          // The completion can run after the channel has been destroyed, so the token is tested
          // before any member is touched.
          if (alive.expired()) return;
          if (error) {
            Fail(error);
            return;
          }
          Deliver(buffer_.data(), count);
          ReadMore();
        });
  }

  // Sends the front block and, through its completion, the next, until the queue is empty. A
  // second async_write alongside it could interleave bytes, hence the writing_ flag that Write
  // checks.
  void WriteNext() {
    if (queue_.empty() || !IsOpen()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(queue_.front()),
                      [this, alive = AliveToken()](const asio::error_code& error, std::size_t) {
                        if (alive.expired()) return;
                        writing_ = false;
                        if (error) {
                          Fail(error);
                          return;
                        }
                        // Close may have emptied the queue while this completion was on its way;
                        // then there is no block to pop or subtract.
                        if (!queue_.empty()) {
                          waiting_ -= queue_.front().size();
                          queue_.pop_front();
                        }
                        WriteNext();
                      });
  }

  asio::ip::tcp::socket socket_;
  std::string name_;
  std::array<std::uint8_t, READ_CHUNK> buffer_{};
  std::deque<std::vector<std::uint8_t>> queue_;
  std::size_t waiting_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<runtime::Channel> AcceptedChannel(runtime::AsioLoop& loop,
                                                  asio::ip::tcp::socket socket) {
  return std::make_unique<SocketChannel>(loop, std::move(socket));
}

bool ParseListenAddress(const std::string& text, asio::ip::tcp::endpoint* endpoint,
                        std::string* error) {
  // The last colon splits, so the colons of an IPv6 host stay in it: "[::1]:5190" gives host
  // "[::1]" and port "5190", and the brackets come off below.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    *error = "listen address '" + text + "' is not HOST:PORT (for example 127.0.0.1:5190)";
    return false;
  }
  std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  std::uint32_t port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The end test rejects "80x", ec rejects text without digits or beyond 32 bits, and PORT_MAX
  // rejects 70000, which fits the 32-bit variable but would be cut by the cast to 16 bits.
  if (ec != std::errc() || end != portText.data() + portText.size() || port > PORT_MAX) {
    *error = "port '" + portText + "' is not a number from 0 to 65535";
    return false;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // No name lookup takes place: this one name is replaced, and any other must already be a numeric
  // address.
  if (host == LOCALHOST) host = "127.0.0.1";
  asio::error_code addressError;
  const auto address = asio::ip::make_address(host, addressError);
  if (addressError) {
    *error = "'" + host + "' is not an IP address (give one such as 127.0.0.1)";
    return false;
  }
  *endpoint = asio::ip::tcp::endpoint(address, static_cast<std::uint16_t>(port));
  return true;
}

std::string Describe(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  // The brackets keep an IPv6 address apart from the port, in the form ParseListenAddress reads.
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace t7::service
