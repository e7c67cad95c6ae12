// proxy_handshake.h: the start of a connection that a load balancer passes on: its PROXY header
// is read before anything else, within a time limit, and the socket is left at the link's first
// byte, with the client's address to name the link by.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/asio_loop.h"
#include "server/proxy_header.h"

namespace t7::service {

// A balancer writes its header as it connects; a connection still without one after this long
// is not from a balancer (or the balancer is stuck) and holds a link's place for nothing.
inline constexpr std::uint64_t PROXY_HEADER_TIME_LIMIT_MS = 5000;

class ProxyHandshake {
 public:
  // Done: ok with the socket at the link's first byte and the link's name ("tcp:" and the client's
  // address, or the connection's own peer for a header that names none); or not ok, the socket
  // closed, with a one-line reason that names the connection's peer.
  struct Outcome {
    bool ok = false;
    bool proxied = false;  // the header named a client other than the connection's peer
    std::string name;      // the link's name when ok
    std::string peer;      // the connection's own peer (the balancer), "127.0.0.1:51234"
    std::string error;     // when not ok
  };
  using Done = std::function<void(asio::ip::tcp::socket socket, const Outcome& outcome)>;

  ProxyHandshake(runtime::AsioLoop& loop, asio::ip::tcp::socket socket,
                 std::uint64_t timeLimitMs = PROXY_HEADER_TIME_LIMIT_MS);
  ~ProxyHandshake();
  ProxyHandshake(const ProxyHandshake&) = delete;
  ProxyHandshake& operator=(const ProxyHandshake&) = delete;

  // Start: done is called once, on the loop (never from within Start); it may destroy the
  // handshake.
  void Start(Done done);
  // Cancel: the socket is closed and done is never called.
  void Cancel();

 private:
  void Await();
  void OnReadable();
  void Finish(bool ok, const std::string& error);

  runtime::AsioLoop& loop_;
  asio::ip::tcp::socket socket_;
  std::uint64_t timeLimitMs_;
  std::string peer_;
  ProxyHeaderParser parser_;
  Done done_;
  runtime::TimerId timer_ = runtime::NO_TIMER;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace t7::service
