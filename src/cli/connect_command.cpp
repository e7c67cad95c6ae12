// t7 connect: not built yet.
#include <cstdio>

#include "cli/commands.h"

namespace t7::cli {

void AddConnectCommand(CLI::App& app, int& status) {
  auto* cmd = app.add_subcommand("connect", "(not available yet)");
  cmd->callback([&status] {
    std::fprintf(stderr, "t7 connect: not available in this build\n");
    status = EXIT_USAGE;
  });
}

}  // namespace t7::cli
