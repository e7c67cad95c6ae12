// tcp_listener.cpp: listen addresses, the acceptor, and the server's loop.
#include "service/tcp_listener.h"

#include <signal.h>

#include <asio/signal_set.hpp>
#include <charconv>
#include <cstdint>

#include "runtime/tcp_channel.h"

namespace t7::service {
namespace {

constexpr char LOCALHOST[] = "localhost";
constexpr std::uint32_t PORT_MAX = 65535;

}  // namespace

// The endpoint is written only on success, and error must not be null. Port 0 passes, which leaves
// the choice of a port to the system when Listen binds.
bool ParseListenAddress(const std::string& text, asio::ip::tcp::endpoint* endpoint,
                        std::string* error) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    *error = "listen address '" + text + "' is not HOST:PORT (for example 127.0.0.1:5190)";
    return false;
  }
  std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  std::uint32_t port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (ec != std::errc() || end != portText.data() + portText.size() || port > PORT_MAX) {
    *error = "port '" + portText + "' is not a number from 0 to 65535";
    return false;
  }
  // Brackets are needed to write IPv6 hosts clearly, but make_address wants "::1", not "[::1]". An
  // empty "[]" is left alone and fails there.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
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

TcpListener::TcpListener(runtime::AsioLoop& loop) : loop_(loop), acceptor_(loop.Context()) {}

bool TcpListener::Listen(const asio::ip::tcp::endpoint& endpoint, std::string* error) {
  asio::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  // Must come before bind to have an effect; it lets a restarted server bind while old connections
  // on the port are still winding down. Each step runs only if the previous one succeeded, so ec
  // keeps the first failure.
  if (!ec) acceptor_.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    *error = "cannot listen on " + runtime::DescribeEndpoint(endpoint) + ": " + ec.message();
    return false;
  }
  return true;
}

std::string TcpListener::Address() const {
  asio::error_code ec;
  const auto bound = acceptor_.local_endpoint(ec);
  // Without an open acceptor there is no local endpoint, so the answer before Listen or after
  // Close is "?".
  return ec ? std::string("?") : runtime::DescribeEndpoint(bound);
}

// Call after a successful Listen. onAccept must be callable, since it is invoked untested; onError
// may be empty.
void TcpListener::Start(AcceptHandler onAccept, ErrorHandler onError, bool once) {
  onAccept_ = std::move(onAccept);
  onError_ = std::move(onError);
  once_ = once;
  AcceptNext();
}

void TcpListener::Close() {
  asio::error_code ignored;
  acceptor_.close(ignored);
}

void TcpListener::AcceptNext() {
  acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    if (ec) {
      // Close makes the pending accept complete with operation_aborted, which is a normal stop and
      // not reported.
      if (ec != asio::error::operation_aborted && onError_) {
        onError_("accept failed: " + ec.message());
      }
      return;
    }
    onAccept_(runtime::AdoptTcpSocket(loop_, std::move(socket)));
    // The handler may have called Close, so the acceptor is tested again. With once no further
    // accept is started, though the acceptor stays open until Close.
    if (!once_ && acceptor_.is_open()) AcceptNext();
  });
}

namespace {

// One async_wait reports one signal, so the completion arms the next. Both arguments are held by
// reference and must outlive the wait; a lambda passed directly would become a temporary
// std::function and dangle.
void AwaitSignal(asio::signal_set& signals, const std::function<void(int)>& onSignal) {
  signals.async_wait([&signals, &onSignal](const asio::error_code& ec, int number) {
    if (ec) return;
    onSignal(number);
    AwaitSignal(signals, onSignal);
  });
}

}  // namespace

int RunServerWithSignals(runtime::AsioLoop& loop, const std::function<void(int)>& onSignal,
                         const std::function<bool()>& finished) {
  ::signal(SIGPIPE, SIG_IGN);
  asio::signal_set signals(loop.Context(), SIGINT, SIGTERM);
  int stoppedBy = 0;
  const std::function<void(int)> note = [&](int number) {
    // Signal numbers are positive, so 0 can mean none. After SIGINT and then SIGTERM, onSignal has
    // run twice and the result is SIGINT.
    if (stoppedBy == 0) stoppedBy = number;
    onSignal(number);
  };
  AwaitSignal(signals, note);
  loop.RunUntil(finished);
  // Completes the pending wait with an error; its handler then returns before using the references
  // to these locals, even if the loop runs it after this function has returned.
  signals.cancel();
  return stoppedBy;
}

int RunServer(runtime::AsioLoop& loop, const std::function<void()>& shutdown,
              const std::function<bool()>& finished) {
  bool called = false;
  return RunServerWithSignals(
      loop,
      [&](int) {
        // Later signals are swallowed: they neither repeat shutdown nor end the process, and the
        // loop still waits for finished().
        if (called) return;
        called = true;
        shutdown();
      },
      finished);
}

}  // namespace t7::service
