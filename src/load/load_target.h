// load_target.h: the address the load generator opens its links to. Only the loopback range
// (127.0.0.0/8) is taken: the load stays on this machine.
#pragma once

#include <cstdint>
#include <string>

namespace t7::load {

struct Target {
  std::uint32_t address = 0;  // IPv4, host byte order
  std::uint16_t port = 0;
};

// ParseTarget: "tcp:127.x.x.x:PORT" or "127.x.x.x:PORT" ("localhost" stands for 127.0.0.1).
// False with a one-line reason otherwise.
bool ParseTarget(const std::string& text, Target* target, std::string* error);

// AddressText: "127.0.0.1".
std::string AddressText(std::uint32_t address);

}  // namespace t7::load
