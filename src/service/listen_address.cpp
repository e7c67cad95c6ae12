// listen_address.cpp: HOST:PORT to an endpoint.
#include "service/listen_address.h"

#include <charconv>
#include <cstdint>

namespace t7::service {
namespace {

constexpr char LOCALHOST[] = "localhost";
constexpr std::uint32_t PORT_MAX = 65535;

}  // namespace

// *endpoint is written only on success and *error only on failure, so a false result leaves the
// caller's endpoint as it was.
bool ParseListenAddress(const std::string& text, asio::ip::tcp::endpoint* endpoint,
                        std::string* error) {
  // The last colon splits, since an IPv6 host has its own: "[::1]:5190" gives "[::1]" and "5190".
  const auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) {
    *error = "listen address '" + text + "' is not HOST:PORT (for example 127.0.0.1:5190)";
    return false;
  }
  std::string host = text.substr(0, colon);
  const std::string portText = text.substr(colon + 1);
  std::uint32_t port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The end check refuses trailing text such as "80x"; 70000 fits the 32-bit port, so the range
  // test must come before the narrowing cast below.
  if (ec != std::errc() || end != portText.data() + portText.size() || port > PORT_MAX) {
    *error = "port '" + portText + "' is not a number from 0 to 65535";
    return false;
  }
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  // make_address reads only numeric addresses and looks up no names, so this one name is replaced
  // first.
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

}  // namespace t7::service
