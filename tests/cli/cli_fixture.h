// cli_fixture.h: the t7 program as a child process: a database with an INIT record, servers
// that bind port 0 on 127.0.0.1 and tell their port, and the connect verb against them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "service_double.h"

#ifndef T7_PROGRAM
#error "T7_PROGRAM: the path of the t7 program"
#endif

namespace t7::test {

inline constexpr int EXIT_MS = 20000;  // bound of a process's end
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;

bool Contains(const std::string& text, const std::string& part);

// RunT7: t7 with args and the given standard input; its exit status, output and error.
struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
RunResult RunT7(const std::vector<std::string>& args, const std::string& input = {},
                const std::vector<std::string>& env = {}, int timeoutMs = EXIT_MS);
// RunArgv: the same for any program and its arguments (a shell that runs t7).
RunResult RunArgv(const std::vector<std::string>& argv, const std::string& input = {},
                  const std::vector<std::string>& env = {}, int timeoutMs = EXIT_MS);

// Through a shell: t7 with args run by sh, which first does what `setup` says ("exec >/dev/full",
// "ulimit -f 64"); the shell's "$0" is t7 and "$@" the args.
std::vector<std::string> ThroughShell(const std::string& setup,
                                      const std::vector<std::string>& args);
RunResult RunT7Through(const std::string& setup, const std::vector<std::string>& args,
                       const std::string& input = {}, int timeoutMs = EXIT_MS);
// FILE_SIZE_LIMIT: a shell setup under which a file may not grow past 32 KiB: a write beyond
// fails with EFBIG, as on a full disk (SIGXFSZ ignored, as a shell's trap leaves it).
inline constexpr char FILE_SIZE_LIMIT[] = "trap '' XFSZ; ulimit -f 64";

// Server: `t7 serve` or `t7 line` listening on 127.0.0.1:0; Port() is the one it reported.
class Server {
 public:
  // setup: for ThroughShell, or empty to run t7 itself.
  explicit Server(const std::vector<std::string>& args, const std::string& setup = {});
  std::string Address() const { return "tcp:127.0.0.1:" + std::to_string(port_); }
  Process& process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
  int port_ = 0;
};

// CliTest: a temporary folder with a database that holds an INIT record.
class CliTest : public ::testing::Test {
 protected:
  void SetUp() override;
  // Connect: t7 connect --db DB [extra...] TARGET with the input, to its end.
  RunResult Connect(const std::string& target, const std::string& input,
                    const std::vector<std::string>& extra = {});

  TempDir dir;
  std::string dbPath = dir.File("t7.db");
};

}  // namespace t7::test
