// option_checks.cpp: checks of option values that every verb shares.
#include <charconv>
#include <cmath>
#include <string>

#include "cli/commands.h"

namespace t7::cli {
namespace {
constexpr int HEX_BASE = 16;
constexpr int DECIMAL_BASE = 10;
}  // namespace

CLI::Validator FiniteRange(double min, double max) {
  const std::string range =
      "[" + CLI::detail::to_string(min) + " - " + CLI::detail::to_string(max) + "]";
  return CLI::Validator(
      [min, max, range](std::string& input) -> std::string {
        double value = 0;
        if (!CLI::detail::lexical_cast(input, value) || !std::isfinite(value)) {
          return "'" + input + "' is not a finite number";
        }
        if (value < min || value > max) return "'" + input + "' is not in " + range;
        return {};
      },
      "NUMBER in " + range);
}

CLI::Validator WholeNumber(std::uint64_t min, std::uint64_t max) {
  const std::string range = "[" + std::to_string(min) + " - " + std::to_string(max) + "]";
  return CLI::Validator(
      [min, max, range](std::string& input) -> std::string {
        const bool hex =
            input.size() > 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X');
        const char* begin = input.data() + (hex ? 2 : 0);
        const char* end = input.data() + input.size();
        std::uint64_t value = 0;
        const auto [ptr, ec] = std::from_chars(begin, end, value, hex ? HEX_BASE : DECIMAL_BASE);
        if (begin == end || ptr != end || ec == std::errc::invalid_argument) {
          return "'" + input + "' is not a whole number";
        }
        if (ec == std::errc::result_out_of_range || value < min || value > max) {
          return "'" + input + "' is not in " + range;
        }
        return {};
      },
      "NUMBER in " + range);
}

CLI::Validator AddressCheck(runtime::AddressRole role) {
  return CLI::Validator(
      [role](std::string& input) -> std::string {
        runtime::Address address;
        std::string error;
        return runtime::ParseAddress(input, role, &address, &error) ? std::string() : error;
      },
      "ADDRESS");
}

}  // namespace t7::cli
