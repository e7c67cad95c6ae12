// The t7 program: runs the link module against scripts, real channels and a far end of its own.
#include <cstdio>

#include "cli/commands.h"

int main(int argc, char** argv) {
  CLI::App app{"t7: the T7 Protocol link module and its tools", "t7"};
  app.require_subcommand(1);
  int status = t7::cli::EXIT_OK;
  t7::cli::AddScriptCommand(app, status);
  t7::cli::AddConnectCommand(app, status);
  t7::cli::AddDbCommand(app, status);
  t7::cli::AddServeCommand(app, status);
  t7::cli::AddLineCommand(app, status);
  t7::cli::AddDemoCommand(app, status);
  t7::cli::AddLoadCommand(app, status);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 prints the message (or the help); a wrong command line exits as Unix tools do.
    return app.exit(e) == t7::cli::EXIT_OK ? t7::cli::EXIT_OK : t7::cli::EXIT_USAGE;
  }
  return status;
}
