// t7 db: not built yet.
#include <cstdio>

#include "cli/commands.h"

namespace t7::cli {

void AddDbCommand(CLI::App& app, int& status) {
  auto* cmd = app.add_subcommand("db", "(not available yet)");
  cmd->callback([&status] {
    std::fprintf(stderr, "t7 db: not available in this build\n");
    status = EXIT_USAGE;
  });
}

}  // namespace t7::cli
