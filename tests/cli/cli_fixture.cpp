// cli_fixture.cpp: child processes of the t7 program for the tests.
#include "cli_fixture.h"

#include <regex>

namespace t7::test {
namespace {
// The helpers run programs as child processes and gather what they leave behind: RunT7 and
// RunT7Through build the argument list, and RunArgv feeds the input, waits and collects. A Server
// instead keeps its child running, and its constructor waits for the port in the child's standard
// error. CliTest needs SetUp to have made the database before Connect names it.
constexpr int LISTEN_WAIT_MS = 5000;
constexpr int POLL_MS = 20;
}  // namespace

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

RunResult RunArgv(const std::vector<std::string>& argv, const std::string& input,
                  const std::vector<std::string>& env, int timeoutMs) {
  Process process(argv, env);
  process.Write(input);
  // A child that reads its input to the end would otherwise wait for more until the timeout.
  process.CloseInput();
  RunResult result;
  result.status = process.Wait(timeoutMs);
  result.out = process.Stdout();
  result.err = process.Stderr();
  return result;
}

RunResult RunT7(const std::vector<std::string>& args, const std::string& input,
                const std::vector<std::string>& env, int timeoutMs) {
  std::vector<std::string> argv = {T7_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunArgv(argv, input, env, timeoutMs);
}

std::vector<std::string> ThroughShell(const std::string& setup,
                                      const std::vector<std::string>& args) {
  // sh takes the word after the script as "$0" and the rest as "$@", so the args need no quoting
  // of their own. exec replaces the shell, so signals and the exit status belong to t7, while the
  // redirections and limits of `setup` stay in force.
  std::vector<std::string> argv = {"/bin/sh", "-c", setup + "; exec \"$0\" \"$@\"", T7_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

RunResult RunT7Through(const std::string& setup, const std::vector<std::string>& args,
                       const std::string& input, int timeoutMs) {
  return RunArgv(ThroughShell(setup, args), input, {}, timeoutMs);
}

Server::Server(const std::vector<std::string>& args, const std::string& setup) {
  // `all` leaves out the program's path because ThroughShell adds it; argv is the form for a
  // direct start.
  std::vector<std::string> all = args;
  all.insert(all.end(), {"--listen", "127.0.0.1:0"});
  std::vector<std::string> argv = {T7_PROGRAM};
  argv.insert(argv.end(), all.begin(), all.end());
  process_ = std::make_unique<Process>(setup.empty() ? argv : ThroughShell(setup, all));
  const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
  // At most 250 rounds, 5000 / 20; a child that has ended stops the loop sooner.
  for (int waited = 0; waited < LISTEN_WAIT_MS; waited += POLL_MS) {
    std::smatch match;
    // The match points into this string, so it needs a name and must live until the port is read
    // from it.
    const std::string err = process_->Stderr();
    if (std::regex_search(err, match, listening)) {
      port_ = std::stoi(match[1]);
      return;
    }
    if (!process_->RunningAfter(POLL_MS)) break;
  }
  // A constructor cannot use ASSERT, so the test is marked as failed but goes on, with port_ still
  // 0.
  ADD_FAILURE() << "no port reported: " << process_->Stderr();
}

void CliTest::SetUp() {
  const RunResult init = RunT7({"db", "--db", dbPath, "init"});
  // A fatal failure in SetUp makes googletest skip the test body, so no test runs without its INIT
  // record.
  ASSERT_EQ(init.status, EXIT_OK) << init.err;
}

RunResult CliTest::Connect(const std::string& target, const std::string& input,
                           const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"connect", "--db", dbPath};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(target);
  return RunT7(args, input);
}

}  // namespace t7::test
