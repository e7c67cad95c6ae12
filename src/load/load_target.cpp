/*
 * Turns target text into a host-order address and port and back, refusing anything outside
 * loopback; the target is written only after all checks pass, so a failure leaves it as it was.
 */
#include "load/load_target.h"

#include <arpa/inet.h>

#include <charconv>

#include "load/load_constants.h"

namespace t7::load {
namespace {

constexpr char TCP_PREFIX[] = "tcp:";
constexpr char LOCALHOST[] = "localhost";
constexpr std::uint32_t PORT_MAX = 65535;

}  // namespace

bool ParseTarget(const std::string& text, Target* target, std::string* error) {
  std::string rest = text;
  if (rest.rfind(TCP_PREFIX, 0) == 0) rest.erase(0, sizeof TCP_PREFIX - 1);
  // The last colon splits host from port; one at position 0 means the host is empty.
  const auto colon = rest.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    *error = "'" + text + "' is not an address: give tcp:127.0.0.1:PORT";
    return false;
  }
  std::string host = rest.substr(0, colon);
  const std::string port = rest.substr(colon + 1);
  std::uint32_t portValue = 0;
  // Parsing must consume the whole text, so "80x" fails; 70000 fits the 32-bit value and is caught
  // by PORT_MAX.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), portValue);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || portValue == 0 ||
      portValue > PORT_MAX) {
    *error = "'" + port + "' in '" + text + "' is not a port: give 1 to 65535";
    return false;
  }
  if (host == LOCALHOST) host = "127.0.0.1";
  in_addr parsed{};
  if (::inet_pton(AF_INET, host.c_str(), &parsed) != 1 ||
      (ntohl(parsed.s_addr) & LOOPBACK_MASK) != LOOPBACK_NET) {
    *error = "'" + host + "' is not on the loopback range: t7 load only opens links to " +
             "127.0.0.0/8 (give tcp:127.0.0.1:PORT)";
    return false;
  }
  target->address = ntohl(parsed.s_addr);
  target->port = static_cast<std::uint16_t>(portValue);
  return true;
}

std::string AddressText(std::uint32_t address) {
  in_addr raw{};
  raw.s_addr = htonl(address);
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &raw, text, sizeof text);
  return text;
}

}  // namespace t7::load
