// plural.h: a count and its noun as the tools print them: "1 byte", "2 bytes", "0 links".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace t7::text {

// Plural: the count, a space, and one or many by the count.
inline std::string Plural(std::uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

}  // namespace t7::text
