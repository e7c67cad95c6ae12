// t7 serve: not built yet.
#include <cstdio>

#include "cli/commands.h"

namespace t7::cli {

void AddServeCommand(CLI::App& app, int& status) {
  auto* cmd = app.add_subcommand("serve", "(not available yet)");
  cmd->callback([&status] {
    std::fprintf(stderr, "t7 serve: not available in this build\n");
    status = EXIT_USAGE;
  });
}

}  // namespace t7::cli
