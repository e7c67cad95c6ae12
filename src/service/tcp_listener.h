// tcp_listener.h: what `t7 serve` and `t7 line` share as TCP servers: the HOST:PORT they listen
// on, the acceptor that makes a channel of every connection, and the loop that runs until the
// server has finished or a signal stops it.
#pragma once

#include <asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <string>

#include "runtime/asio_loop.h"
#include "runtime/channel.h"

namespace t7::service {

// ParseListenAddress: "HOST:PORT" (an IPv4 or IPv6 address, or "localhost") to an endpoint.
// False with a one-line reason in *error.
bool ParseListenAddress(const std::string& text, asio::ip::tcp::endpoint* endpoint,
                        std::string* error);

class TcpListener {
 public:
  // Each accepted connection, as a channel (runtime::AdoptTcpSocket), not yet started.
  using AcceptHandler = std::function<void(std::unique_ptr<runtime::Channel> channel)>;
  // A one-line report of a failed accept.
  using ErrorHandler = std::function<void(const std::string& text)>;

  explicit TcpListener(runtime::AsioLoop& loop);
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Listen: bound and listening. False with "cannot listen on HOST:PORT: why" in *error.
  bool Listen(const asio::ip::tcp::endpoint& endpoint, std::string* error);
  // Address: the address bound, with the port the system chose when 0 was asked.
  std::string Address() const;
  // Start: every connection goes to onAccept; with once, only the first.
  void Start(AcceptHandler onAccept, ErrorHandler onError, bool once);
  // Close: no further connections.
  void Close();

 private:
  void AcceptNext();

  runtime::AsioLoop& loop_;
  asio::ip::tcp::acceptor acceptor_;
  AcceptHandler onAccept_;
  ErrorHandler onError_;
  bool once_ = false;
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

}  // namespace t7::service
