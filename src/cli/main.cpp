// The t7 program: runs the link module against scripts, real channels and a far end of its own.
#include <algorithm>
#include <cstdio>
#include <string>

#include "cli/commands.h"
#include "cli/output_check.h"
#include "report/verb_voice.h"

#ifndef T7_VERSION
#error "T7_VERSION: the project's version"
#endif

namespace {

constexpr char VERSION_TEXT[] = "t7 " T7_VERSION;

// The verbs by name, for the message about one that is not there.
std::string CommandList(const CLI::App& app) {
  std::string list;
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (!list.empty()) list += ", ";
    list += sub->get_name();
  }
  return list;
}

enum class CommandWord { kFound, kUnknown, kMissing };

// LookUpCommands: the words where a command is expected (first, and right after a verb that has
// commands of its own, as db): one that names none, or none where one must come. *app becomes
// the one the last word was looked up in.
CommandWord LookUpCommands(const CLI::App** app, int argc, char** argv, std::string* name) {
  for (int at = 1;; ++at) {
    const std::vector<const CLI::App*> subs = (*app)->get_subcommands({});
    if (subs.empty()) return CommandWord::kFound;
    if (at >= argc) return CommandWord::kMissing;
    if (argv[at][0] == '-') return CommandWord::kFound;  // an option: CLI11 says the rest
    const auto found = std::find_if(subs.begin(), subs.end(),
                                    [&](const CLI::App* sub) { return sub->check_name(argv[at]); });
    if (found == subs.end()) {
      *name = argv[at];
      return CommandWord::kUnknown;
    }
    *app = *found;
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"t7: the T7 Protocol link module and its tools", "t7"};
  app.require_subcommand(1);
  app.set_version_flag("--version", VERSION_TEXT);
  int status = t7::cli::EXIT_OK;
  t7::cli::AddScriptCommand(app, status);
  t7::cli::AddConnectCommand(app, status);
  t7::cli::AddDbCommand(app, status);
  t7::cli::AddServeCommand(app, status);
  t7::cli::AddLineCommand(app, status);
  t7::cli::AddDemoCommand(app, status);
  t7::cli::AddLoadCommand(app, status);
  t7::cli::AddDecodeCommand(app, status);
  for (CLI::App* sub : app.get_subcommands({})) sub->set_version_flag("--version", VERSION_TEXT);
  t7::cli::RefuseEmptyValues(app);
  app.footer(
      "Exit status: 0 done, 1 the job failed, 2 a wrong command line, 128+N a signal (t7 serve: 0 "
      "after a SIGTERM that drained every link).");

  std::string unknown;
  const CLI::App* in = &app;
  const CommandWord word = LookUpCommands(&in, argc, argv, &unknown);
  const std::string path = in == &app ? "t7" : "t7 " + in->get_name();
  if (word == CommandWord::kUnknown) {
    std::fprintf(stderr, "%s: unknown command '%s'; the commands are %s (%s --help tells more)\n",
                 path.c_str(), unknown.c_str(), CommandList(*in).c_str(), path.c_str());
    return t7::cli::EXIT_USAGE;
  }
  // An option where the command should be: CLI11 would only say that a command is required.
  if (word == CommandWord::kFound && in == &app && argc > 1 && argv[1][0] == '-' &&
      app.get_option_no_throw(std::string(argv[1]).substr(0, std::string(argv[1]).find('='))) ==
          nullptr) {
    std::fprintf(stderr, "t7: unknown option '%s'; the commands are %s (t7 --help tells more)\n",
                 argv[1], CommandList(app).c_str());
    return t7::cli::EXIT_USAGE;
  }
  if (word == CommandWord::kMissing) {
    std::fprintf(stderr, "%s\n%s: give a command: %s\n", in->help().c_str(), path.c_str(),
                 CommandList(*in).c_str());
    return t7::cli::EXIT_USAGE;
  }
  // --json asked of a verb that has it: even a wrong command line ends in a JSON object.
  const CLI::App* verb = nullptr;
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (argc > 1 && sub->check_name(argv[1])) verb = sub;
  }
  const bool json = verb != nullptr && verb->get_option_no_throw("--json") != nullptr &&
                    std::find(argv + 2, argv + argc, std::string("--json")) != argv + argc;
  if (json) t7::report::UseJsonReport(verb->get_name());
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 prints the message (or the help); a wrong command line exits as Unix tools do.
    if (json && e.get_exit_code() != t7::cli::EXIT_OK) {
      t7::report::SayAs(verb->get_name(), e.what());
      status = t7::cli::EXIT_USAGE;
    } else {
      status = app.exit(e) == t7::cli::EXIT_OK ? t7::cli::EXIT_OK : t7::cli::EXIT_USAGE;
    }
  }
  // Every verb's output, checked in one place: what did not reach its file is a fault.
  const std::vector<CLI::App*> chosen = app.get_subcommands();
  status = t7::report::FinishJsonReport(status);
  return t7::cli::FinishOutput(chosen.empty() ? "" : chosen.front()->get_name(), status);
}
