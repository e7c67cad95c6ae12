// commands.h: the verbs of the t7 program. Each verb lives in its own file and adds itself to the
// application; its callback leaves the process's exit status in `status`.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>

#include "report/exit_status.h"
#include "runtime/address.h"

namespace t7::cli {

// Exit statuses, as Unix tools use them (one table, report/exit_status.h).
using report::EXIT_FAILURE_STATUS;
using report::EXIT_OK;
using report::EXIT_SIGNAL_BASE;
using report::EXIT_USAGE;

// SignalExit: the exit status of a verb that a signal stopped, after it said so in one line
// ("t7 VERB: stopped by SIGINT; ...").
int SignalExit(const char* verb, int signal, const std::string& summary);

// FiniteRange: a number from min to max; NaN and infinities are refused (CLI::Range lets NaN
// through, since no comparison with it fails).
CLI::Validator FiniteRange(double min, double max);
// IntervalSeconds: 0 (no interval lines) or from the clock's step of 1 ms to max seconds; a
// shorter interval is refused, not rounded to none.
CLI::Validator IntervalSeconds(double max);
// WholeNumber: decimal or 0x hex digits only (no sign: "-1" is not read as 2^64 - 1), from
// min to max.
CLI::Validator WholeNumber(std::uint64_t min, std::uint64_t max);
// RefuseEmptyValues: every option and argument of app and its verbs that takes a value refuses
// an empty one (exit 2): '' from an unset variable must not choose a default in silence.
void RefuseEmptyValues(CLI::App& app);
// AddressCheck: an address of the grammar for the role; a bad one is a usage error whose
// message gives the grammar.
CLI::Validator AddressCheck(runtime::AddressRole role);

void AddScriptCommand(CLI::App& app, int& status);
void AddConnectCommand(CLI::App& app, int& status);
void AddDbCommand(CLI::App& app, int& status);
void AddServeCommand(CLI::App& app, int& status);
void AddLineCommand(CLI::App& app, int& status);
void AddDemoCommand(CLI::App& app, int& status);
void AddDecodeCommand(CLI::App& app, int& status);
void AddLoadCommand(CLI::App& app, int& status);

}  // namespace t7::cli
