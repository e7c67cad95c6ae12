// t7 script trace FILE… / t7 script run FILE…: scenario scripts against the linked module.
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "testhost/linked_module.h"
#include "testhost/runner.h"

namespace t7::cli {

namespace {

// Registers the script verb with two subcommands that differ only in the mode they pass to the
// script runner. Parsing fills a file list, the chosen subcommand's callback runs the files, and
// the totals become an exit status written through the caller's status reference.
constexpr char USAGE[] = "usage: t7 script trace FILE... | t7 script run FILE...";

int ExitStatusOf(const testhost::ScriptTotals& totals) {
  // A result that is neither passed nor failed ends as a usage error.
  switch (testhost::ScriptExitStatus(totals)) {
    case testhost::SCRIPT_EXIT_PASSED:
      return EXIT_OK;
    case testhost::SCRIPT_EXIT_FAILED:
      return EXIT_FAILURE_STATUS;
    default:
      return EXIT_USAGE;
  }
}

void AddMode(CLI::App& script, const char* name, const char* help, testhost::ScriptMode mode,
             int& status) {
  // The option writes into this vector after AddMode has returned; the callback's copy of the
  // pointer keeps it alive.
  auto files = std::make_shared<std::vector<std::string>>();
  auto* cmd = script.add_subcommand(name, help);
  cmd->add_option("FILE", *files, "script files (.t7s)");
  cmd->callback([files, mode, name, &status] {
    // FILE is not marked required, so a missing one arrives here as an empty list.
    if (files->empty()) {
      std::cerr << "t7 script " << name << ": no FILE given; " << USAGE << '\n';
      status = EXIT_USAGE;
      return;
    }
    const testhost::ScriptTotals totals =
        testhost::RunScriptFiles(testhost::LinkedModule(), mode, *files, std::cout, std::cerr);
    std::cout.flush();
    status = ExitStatusOf(totals);
  });
}

}  // namespace

void AddScriptCommand(CLI::App& app, int& status) {
  auto* cmd = app.add_subcommand("script", "Run scenario scripts against the module");
  AddMode(*cmd, "trace", "Print each script back with the trace lines of its events",
          testhost::ScriptMode::kTrace, status);
  AddMode(*cmd, "run", "Check each script's expectations; 0 when every file passed",
          testhost::ScriptMode::kRun, status);
  cmd->callback([cmd, &status] {
    // This callback also runs when trace or run was given; the list then has an entry and their
    // status stands.
    if (cmd->get_subcommands().empty()) {
      std::cerr << "t7 script: trace or run expected; " << USAGE << '\n';
      status = EXIT_USAGE;
    }
  });
}

}  // namespace t7::cli
