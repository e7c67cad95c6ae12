// socket_channel.h: a channel over a TCP socket that was accepted (the service's side of a
// connection), and parsing of HOST:PORT listen addresses.
#pragma once

#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/asio_loop.h"
#include "runtime/channel.h"

namespace t7::service {

// AcceptedChannel: wraps a connected socket; writes go out in order, the end is reported once.
std::unique_ptr<runtime::Channel> AcceptedChannel(runtime::AsioLoop& loop,
                                                  asio::ip::tcp::socket socket);

// ParseListenAddress: "HOST:PORT" (an IPv4 or IPv6 address, or "localhost") to an endpoint.
// False with a one-line reason in *error.
bool ParseListenAddress(const std::string& text, asio::ip::tcp::endpoint* endpoint,
                        std::string* error);

// Describe: "127.0.0.1:5190".
std::string Describe(const asio::ip::tcp::endpoint& endpoint);

}  // namespace t7::service
