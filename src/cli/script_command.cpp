// t7 script: not built yet.
#include <cstdio>

#include "cli/commands.h"

namespace t7::cli {

void AddScriptCommand(CLI::App& app, int& status) {
  auto* cmd = app.add_subcommand("script", "(not available yet)");
  cmd->callback([&status] {
    std::fprintf(stderr, "t7 script: not available in this build\n");
    status = EXIT_USAGE;
  });
}

}  // namespace t7::cli
