// tcp_listener.h: what `t7 serve` and `t7 line` share as TCP servers: the HOST:PORT they listen
// on, the acceptor that makes a channel of every connection, and the loop that runs until the
// server has finished or a signal stops it.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "runtime/accept_backoff.h"
#include "runtime/asio_loop.h"
#include "runtime/channel.h"
#include "runtime/tcp_channel.h"

namespace t7::runtime {

// ParseListenAddress: "HOST:PORT" (an IPv4 or IPv6 address, or "localhost") to an endpoint.
// False with a one-line reason in *error.
bool ParseListenAddress(const std::string& text, asio::ip::tcp::endpoint* endpoint,
                        std::string* error);

// Descriptors a server keeps for itself beyond its links (standard streams, the listener, the
// event loop's own, a log or database file), so that a full house of links still leaves it room.
inline constexpr std::size_t RESERVED_DESCRIPTORS = 32;

// RaiseDescriptorLimit: raises the soft limit of open descriptors to the hard limit; returns the
// soft limit in force afterwards.
std::size_t RaiseDescriptorLimit();
// DefaultMaxLinks: links a server can hold under the descriptor limit, each link taking
// descriptorsPerLink, less the reserve (at least 1).
std::size_t DefaultMaxLinks(std::size_t descriptorLimit, std::size_t descriptorsPerLink);

class TcpListener {
 public:
  // Each accepted connection, as a channel (runtime::AdoptTcpSocket), not yet started.
  using AcceptHandler = std::function<void(std::unique_ptr<runtime::Channel> channel)>;
  // Each accepted connection as the socket itself (to be handed to another loop).
  using SocketHandler = std::function<void(asio::ip::tcp::socket socket)>;
  // A one-line report of a failed accept or of a connection refused.
  using ErrorHandler = std::function<void(const std::string& text)>;
  // Links open now, for the limit of SetMaxLinks.
  using LinkCount = std::function<std::size_t()>;
  // Admit: true when one more link may open, and then it is counted (see SetAdmission).
  using Admit = std::function<bool()>;

  explicit TcpListener(runtime::AsioLoop& loop);
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listen: bound and listening. False with "cannot listen on HOST:PORT: why" in *error.
  bool Listen(const asio::ip::tcp::endpoint& endpoint, std::string* error);
  // Address: the address bound, with the port the system chose when 0 was asked.
  std::string Address() const;
  // SetMaxLinks: a connection accepted while open() links are open already is closed at once
  // and reported (0: no limit). Call before Start.
  void SetMaxLinks(std::size_t max, LinkCount open);
  // SetAdmission: the same limit where links on several threads share it: admit() decides and
  // counts in one step. Call before Start.
  void SetAdmission(std::size_t max, Admit admit);
  // SetKeepalive: every connection accepted gets these TCP keepalive options. Call before Start.
  void SetKeepalive(const runtime::Keepalive& keepalive) { keepalive_ = keepalive; }
  // Start: every connection goes to onAccept; with once, only the first. After an error the
  // listener backs off (runtime::AcceptBackoff).
  void Start(AcceptHandler onAccept, ErrorHandler onError, bool once);
  // StartHandingOut: the same, but every connection goes to onSocket as it was accepted.
  void StartHandingOut(SocketHandler onSocket, ErrorHandler onError);
  // Close: no further connections.
  void Close();
  std::size_t refused() const { return refused_; }

  ~TcpListener();

 private:
  void AcceptNext();
  void OnAccepted(asio::ip::tcp::socket socket);
  void OnError(const asio::error_code& ec);

  runtime::AsioLoop& loop_;
  asio::ip::tcp::acceptor acceptor_;
  AcceptHandler onAccept_;
  SocketHandler onSocket_;
  ErrorHandler onError_;
  bool once_ = false;
  std::size_t maxLinks_ = 0;
  Admit admit_;
  std::size_t refused_ = 0;
  runtime::TimerId backoffTimer_ = runtime::NO_TIMER;
  runtime::AcceptBackoff backoff_;
  runtime::Keepalive keepalive_;
};

// RunServer: runs the loop until finished() holds; SIGINT or SIGTERM calls shutdown() first,
// which should lead to finished(). A peer that goes while we write must not end the process, so
// SIGPIPE is ignored. The signal that stopped the server, or 0.
int RunServer(runtime::AsioLoop& loop, const std::function<void()>& shutdown,
              const std::function<bool()>& finished);
// RunServerWithSignals: the same, but every SIGINT and SIGTERM goes to onSignal with its number;
// the first signal's number, or 0.
int RunServerWithSignals(runtime::AsioLoop& loop, const std::function<void(int)>& onSignal,
                         const std::function<bool()>& finished);

}  // namespace t7::runtime
