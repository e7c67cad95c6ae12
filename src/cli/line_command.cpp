// t7 line: not built yet.
#include <cstdio>

#include "cli/commands.h"

namespace t7::cli {

void AddLineCommand(CLI::App& app, int& status) {
  auto* cmd = app.add_subcommand("line", "(not available yet)");
  cmd->callback([&status] {
    std::fprintf(stderr, "t7 line: not available in this build\n");
    status = EXIT_USAGE;
  });
}

}  // namespace t7::cli
