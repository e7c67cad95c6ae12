// tcp_listener.cpp: listen addresses, the acceptor, and the server's loop.
#include "runtime/tcp_listener.h"

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <asio/signal_set.hpp>
#include <charconv>
#include <cstdint>

#include "runtime/tcp_channel.h"
#include "text/plural.h"

namespace t7::runtime {
namespace {

// Reads listen addresses, fits the number of links to the descriptor limit, accepts connections
// and runs the server's loop. TcpListener keeps one accept pending at a time: AcceptNext waits,
// OnAccepted admits or refuses the connection and passes it on, and OnError pauses on a timer.
// Each of these leads back to AcceptNext until the listener is closed or, with once, has passed on
// its one connection. Listen comes first, then the limits and keepalive, then Start or
// StartHandingOut.
constexpr char LOCALHOST[] = "localhost";
constexpr std::uint32_t PORT_MAX = 65535;

}  // namespace

bool ParseListenAddress(const std::string& text, asio::ip::tcp::endpoint* endpoint,
                        std::string* error) {
  // The last colon separates the port, since an IPv6 host has colons of its own: "[::1]:5190"
  // splits into "[::1]" and "5190".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    *error = "listen address '" + text + "' is not HOST:PORT (for example 127.0.0.1:5190)";
    return false;
  }
  std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  std::uint32_t port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is no digit, so "80x" is caught by the end check,
  // while 70000 parses and is caught by PORT_MAX. Port 0 passes and lets the system choose.
  if (ec != std::errc() || end != portText.data() + portText.size() || port > PORT_MAX) {
    *error = "port '" + portText + "' is not a number from 0 to 65535";
    return false;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // make_address takes numeric addresses only and looks up no names, so this one name is
  // translated by hand, to IPv4.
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

std::size_t RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // limit changes only when the system took the new value, so the number returned is the one in
    // force either way.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return static_cast<std::size_t>(limit.rlim_cur);
}

std::size_t DefaultMaxLinks(std::size_t descriptorLimit, std::size_t descriptorsPerLink) {
  if (descriptorLimit <= RESERVED_DESCRIPTORS || descriptorsPerLink == 0) return 1;
  // With 1024 descriptors and 2 per link this gives (1024 - 32) / 2 = 496. The check above keeps
  // the unsigned subtraction from wrapping and the division from meeting zero.
  return std::max<std::size_t>(1, (descriptorLimit - RESERVED_DESCRIPTORS) / descriptorsPerLink);
}

TcpListener::TcpListener(runtime::AsioLoop& loop) : loop_(loop), acceptor_(loop.Context()) {}

TcpListener::~TcpListener() {
  // The timer's callback holds this, so it must not fire once the listener is gone.
  loop_.CancelTimer(backoffTimer_);
}

bool TcpListener::Listen(const asio::ip::tcp::endpoint& endpoint, std::string* error) {
  asio::error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  // Each step runs only if the one before succeeded, so ec keeps the first failure. The address
  // option has to precede bind to have any effect on it.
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
  return ec ? std::string("?") : runtime::DescribeEndpoint(bound);
}

void TcpListener::SetMaxLinks(std::size_t max, LinkCount open) {
  SetAdmission(max, [max, open = std::move(open)] { return max == 0 || open() < max; });
}

void TcpListener::SetAdmission(std::size_t max, Admit admit) {
  maxLinks_ = max;
  admit_ = std::move(admit);
}

void TcpListener::Start(AcceptHandler onAccept, ErrorHandler onError, bool once) {
  onAccept_ = std::move(onAccept);
  onError_ = std::move(onError);
  once_ = once;
  AcceptNext();
}

void TcpListener::StartHandingOut(SocketHandler onSocket, ErrorHandler onError) {
  // Set before Start, which begins accepting. OnAccepted looks at onSocket_ first, so the empty
  // accept handler passed below is not called.
  onSocket_ = std::move(onSocket);
  Start({}, std::move(onError), false);
}

void TcpListener::Close() {
  loop_.CancelTimer(backoffTimer_);
  backoffTimer_ = runtime::NO_TIMER;
  asio::error_code ignored;
  acceptor_.close(ignored);
}

void TcpListener::AcceptNext() {
  acceptor_.async_accept([this](const asio::error_code& ec, asio::ip::tcp::socket socket) {
    // Closing the acceptor ends the pending accept with operation_aborted. The second test covers
    // an accept that had already completed when Close was called.
    if (ec == asio::error::operation_aborted || !acceptor_.is_open()) return;
    if (ec) {
      OnError(ec);
      return;
    }
    OnAccepted(std::move(socket));
  });
}

void TcpListener::OnAccepted(asio::ip::tcp::socket socket) {
  backoff_.Accepted();
  // admit_ may count the link as it says yes, so ask it exactly once per connection.
  if (admit_ && !admit_()) {
    ++refused_;
    asio::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    socket.close(ec);
    if (onError_) {
      onError_("connection from " + (ec ? std::string("?") : runtime::DescribeEndpoint(peer)) +
               " refused: " + text::Plural(maxLinks_, "link", "links") +
               " open, the most allowed (--max-links)");
    }
    AcceptNext();
    return;
  }
  std::string error;
  if (keepalive_.idleS != 0 && !runtime::SetKeepalive(socket, keepalive_, &error) && onError_) {
    onError_("connection kept without keepalive: " + error);
  }
  if (onSocket_) {
    onSocket_(std::move(socket));
  } else {
    onAccept_(runtime::AdoptTcpSocket(loop_, std::move(socket)));
  }
  // The handler may have called Close, hence the second test. A refused connection returns earlier
  // and does not use up once.
  if (!once_ && acceptor_.is_open()) AcceptNext();
}

// OnError: the listener is never left deaf. Out of descriptors (EMFILE, ENFILE) or any other
// error, it accepts again after a pause; the first error of each kind is reported.
void TcpListener::OnError(const asio::error_code& ec) {
  const std::string report = backoff_.Failed(ec.value(), ec.message());
  if (!report.empty() && onError_) onError_(report);
  // Without the pause, an accept that fails for want of descriptors would be retried at once and
  // keep the loop spinning.
  backoffTimer_ = loop_.StartTimer(runtime::ACCEPT_BACKOFF_MS, false, [this] {
    backoffTimer_ = runtime::NO_TIMER;
    if (acceptor_.is_open()) AcceptNext();
  });
}

namespace {

// One async_wait reports one signal, so the handler arms the next; cancelling ends the chain
// through ec. Both arguments are held by reference and must outlive the wait.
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
  // A named std::function, because AwaitSignal keeps a reference to it; a lambda passed directly
  // would become a temporary that dies after the call.
  const std::function<void(int)> note = [&](int number) {
    if (stoppedBy == 0) stoppedBy = number;
    onSignal(number);
  };
  AwaitSignal(signals, note);
  loop.RunUntil(finished);
  signals.cancel();
  return stoppedBy;
}

int RunServer(runtime::AsioLoop& loop, const std::function<void()>& shutdown,
              const std::function<bool()>& finished) {
  bool called = false;
  return RunServerWithSignals(
      loop,
      [&](int) {
        // A second signal does not start the shutdown again; the loop goes on until finished()
        // holds.
        if (called) return;
        called = true;
        shutdown();
      },
      finished);
}

}  // namespace t7::runtime
