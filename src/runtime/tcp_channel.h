// tcp_channel.h: channels over TCP sockets that the caller already holds, such as the accepted
// side of a connection. Kept apart from channel.h so that its users need not take in Asio.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/asio_loop.h"
#include "runtime/channel.h"

namespace t7::runtime {

// AdoptTcpSocket: a channel over a connected socket (the accepted side of a connection). Its
// Name() is "tcp:" and the peer's address, e.g. "tcp:127.0.0.1:40312".
std::unique_ptr<Channel> AdoptTcpSocket(AsioLoop& loop, asio::ip::tcp::socket socket);
// AdoptTcpSocket: the same under a name of the caller's (the client a load balancer named).
std::unique_ptr<Channel> AdoptTcpSocket(AsioLoop& loop, asio::ip::tcp::socket socket,
                                        std::string name);

// Keepalive: TCP keepalive on a socket, so that a peer that has gone without a word is found by
// the system while the link itself sends nothing: after idleS seconds of silence a probe every
// intervalS seconds, and the connection ends after count unanswered (idleS 0: off).
struct Keepalive {
  std::uint32_t idleS = 0;
  std::uint32_t intervalS = 0;
  std::uint32_t count = 0;
};
// SetKeepalive: the options on the socket; false with the system's text in *error.
bool SetKeepalive(asio::ip::tcp::socket& socket, const Keepalive& keepalive, std::string* error);

// DescribeEndpoint: "127.0.0.1:5190", "[::1]:5190".
std::string DescribeEndpoint(const asio::ip::tcp::endpoint& endpoint);

}  // namespace t7::runtime
