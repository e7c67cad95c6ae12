// The t7 program: runs the link module against scripts, real channels and a far end of its own.
#include <cstdio>
#include <string>

#include "cli/commands.h"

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

// UnknownCommand: the first argument that is not an option and names no verb.
bool UnknownCommand(const CLI::App& app, int argc, char** argv, std::string* name) {
  if (argc < 2 || argv[1][0] == '-') return false;
  *name = argv[1];
  for (const CLI::App* sub : app.get_subcommands({})) {
    if (sub->check_name(*name)) return false;
  }
  return true;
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
  for (CLI::App* sub : app.get_subcommands({})) sub->set_version_flag("--version", VERSION_TEXT);
  app.footer("Exit status: 0 done, 1 the job failed, 2 a wrong command line, 128+N a signal.");

  std::string unknown;
  if (UnknownCommand(app, argc, argv, &unknown)) {
    std::fprintf(stderr, "t7: unknown command '%s'; the commands are %s (t7 --help tells more)\n",
                 unknown.c_str(), CommandList(app).c_str());
    return t7::cli::EXIT_USAGE;
  }
  if (argc < 2) {
    std::fprintf(stderr, "%s\nt7: give a command: %s\n", app.help().c_str(),
                 CommandList(app).c_str());
    return t7::cli::EXIT_USAGE;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 prints the message (or the help); a wrong command line exits as Unix tools do.
    return app.exit(e) == t7::cli::EXIT_OK ? t7::cli::EXIT_OK : t7::cli::EXIT_USAGE;
  }
  return status;
}
