// t7 demo: not built yet.
#include <cstdio>

#include "cli/commands.h"

namespace t7::cli {

void AddDemoCommand(CLI::App& app, int& status) {
  auto* cmd = app.add_subcommand("demo", "(not available yet)");
  cmd->callback([&status] {
    std::fprintf(stderr, "t7 demo: not available in this build\n");
    status = EXIT_USAGE;
  });
}

}  // namespace t7::cli
