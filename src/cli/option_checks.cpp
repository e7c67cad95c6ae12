// option_checks.cpp: checks of option values that every verb shares.
#include <cmath>
#include <string>

#include "cli/commands.h"
#include "text/whole_number.h"

namespace t7::cli {
namespace {
// Builds the CLI11 validators that verbs attach to their options. Each one wraps a function that
// returns an empty string for a good value and the error message for a bad one, and it captures
// its bounds by value, so it stays usable after the builder returns. IntervalSeconds runs
// FiniteRange first and adds a rule of its own. RefuseEmptyValues works the other way round: it
// walks an app and reaches just the options and subcommands already added, so it must be called
// after them.
constexpr double INTERVAL_STEP_S = 0.001;  // the verbs' clocks count milliseconds
}  // namespace

CLI::Validator FiniteRange(double min, double max) {
  const std::string range =
      "[" + CLI::detail::to_string(min) + " - " + CLI::detail::to_string(max) + "]";
  return CLI::Validator(
      [min, max, range](std::string& input) -> std::string {
        double value = 0;
        // A NaN would pass the range test below, because both of its comparisons are false, so it
        // has to be refused here.
        if (!CLI::detail::lexical_cast(input, value) || !std::isfinite(value)) {
          return "'" + input + "' is not a finite number";
        }
        if (value < min || value > max) return "'" + input + "' is not in " + range;
        return {};
      },
      "NUMBER in " + range);
}

CLI::Validator IntervalSeconds(double max) {
  const CLI::Validator range = FiniteRange(0.0, max);
  return CLI::Validator(
      [range](std::string& input) -> std::string {
        std::string error = range(input);
        if (!error.empty()) return error;
        double value = 0;
        // The result needs no check: range has already parsed the same text.
        CLI::detail::lexical_cast(input, value);
        // With a max of 10, 0.0005 passes FiniteRange and is stopped here, while 0 goes through.
        if (value > 0 && value < INTERVAL_STEP_S) {
          return "'" + input +
                 "' is shorter than the clock's step of 0.001 s; give 0 (no lines) "
                 "or 0.001 up";
        }
        return {};
      },
      "0 or SECONDS from 0.001 to " + CLI::detail::to_string(max));
}

CLI::Validator WholeNumber(std::uint64_t min, std::uint64_t max) {
  const std::string range = "[" + std::to_string(min) + " - " + std::to_string(max) + "]";
  return CLI::Validator(
      [min, max, range](std::string& input) -> std::string {
        std::uint64_t value = 0;
        const std::errc ec = text::ParseWholeNumber(input, &value);
        if (ec == std::errc::invalid_argument) return "'" + input + "' is not a whole number";
        // A number too large for 64 bits gets the range message too, since it is a whole number
        // all the same.
        if (ec == std::errc::result_out_of_range || value < min || value > max) {
          return "'" + input + "' is not in " + range;
        }
        return {};
      },
      "NUMBER in " + range);
}

void RefuseEmptyValues(CLI::App& app) {
  // First among each option's checks, so that the message is about the missing value.
  const CLI::Validator given(
      [](std::string& input) -> std::string {
        return input.empty() ? "an empty value; give one, or leave the option out" : std::string();
      },
      "");
  for (CLI::Option* option : app.get_options()) {
    // A flag takes no value and has a type size of 0, so it is skipped.
    if (option->get_type_size_max() > 0) option->check(given);
  }
  // The empty filter selects all subcommands; without an argument the call would give the parsed
  // ones alone.
  for (CLI::App* sub : app.get_subcommands({})) RefuseEmptyValues(*sub);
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
