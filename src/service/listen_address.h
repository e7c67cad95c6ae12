// listen_address.h: parsing of the HOST:PORT addresses that `t7 serve` and `t7 line` listen on.
#pragma once

#include <asio/ip/tcp.hpp>
#include <string>

namespace t7::service {

// ParseListenAddress: "HOST:PORT" (an IPv4 or IPv6 address, or "localhost") to an endpoint.
// False with a one-line reason in *error.
bool ParseListenAddress(const std::string& text, asio::ip::tcp::endpoint* endpoint,
                        std::string* error);

}  // namespace t7::service
