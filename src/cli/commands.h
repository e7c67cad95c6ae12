// commands.h: the verbs of the t7 program. Each verb lives in its own file and adds itself to the
// application; its callback leaves the process's exit status in `status`.
#pragma once

#include <CLI/CLI.hpp>

namespace t7::cli {

// Exit statuses, as Unix tools use them.
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILURE_STATUS = 1;  // the job failed (a mismatch, a link fault)
inline constexpr int EXIT_USAGE = 2;           // the command line or an input file is wrong

void AddScriptCommand(CLI::App& app, int& status);
void AddConnectCommand(CLI::App& app, int& status);
void AddDbCommand(CLI::App& app, int& status);
void AddServeCommand(CLI::App& app, int& status);
void AddLineCommand(CLI::App& app, int& status);
void AddDemoCommand(CLI::App& app, int& status);
void AddLoadCommand(CLI::App& app, int& status);

}  // namespace t7::cli
