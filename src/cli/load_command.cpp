// t7 load TARGET: many links from one process to a service on this machine, each sending blocks
// at a steady rate and checking that every echo comes back once and in order; the figures are
// printed as text or JSON.
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/commands.h"
#include "load/load_report.h"
#include "load/load_run.h"
#include "report/verb_voice.h"
#include "runtime/init_record.h"

namespace t7::cli {
namespace {

// The shell's convention for a death by signal: SIGINT (2) gives 130, SIGTERM (15) gives 143.
constexpr int EXIT_SIGNAL_BASE = 128;

// Global because a signal handler gets no context argument; the run sees it through config.stop.
std::atomic<int> stopSignal{0};

struct LoadOptions {
  std::string target;
  load::LoadConfig config;
  bool json = false;
};

// Storing the number is all that is done here, since little else may be done inside a signal
// handler. A second signal overwrites the first.
void OnStopSignal(int signal) {
  stopSignal = signal;
}

// Takes the options by non-const reference because it completes config, with the parsed target,
// the init record and the stop flag, before the run.
int RunLoadCommand(LoadOptions& options) {
  std::string error;
  if (!load::ParseTarget(options.target, &options.config.target, &error)) {
    report::SayAs("load", error);
    return EXIT_USAGE;
  }
  options.config.initRecord = runtime::DefaultInitRecord(0);
  options.config.stop = &stopSignal;
  // The braces zero the flags, so SA_RESTART is off and a blocking call may return EINTR on a stop
  // signal. SIGPIPE is ignored so that writing to a link the service has closed fails with an
  // error instead of ending the process.
  struct sigaction action {};
  action.sa_handler = OnStopSignal;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  load::LoadResult result;
  // False means there is no result to report; a run that merely counted errors returns true and is
  // judged by Clean() below.
  if (!load::RunLoad(options.config, &result, &error)) {
    report::SayAs("load", error);
    return EXIT_FAILURE_STATUS;
  }
  // Printed before the exit status is chosen, so a run that was stopped or had errors still shows
  // its figures.
  const std::string report = options.json ? load::ReportJson(result) : load::ReportText(result);
  std::fputs(report.c_str(), stdout);
  std::fflush(stdout);
  if (options.json) report::ClosingObjectWritten();
  // Tested ahead of Clean(), so an interrupted run exits with the signal's status even if it
  // counted errors.
  if (result.stoppedBy != 0) return EXIT_SIGNAL_BASE + result.stoppedBy;
  if (!result.Clean()) {
    report::SayAs("load",
                  std::to_string(result.counters.Errors()) +
                      " errors: not every link came up and echoed every block once and in order");
    return EXIT_FAILURE_STATUS;
  }
  return EXIT_OK;
}

}  // namespace

void AddLoadCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<LoadOptions>();
  // Refers into the shared options, which the callback's copy keeps alive until the parse has run.
  load::LoadConfig& c = options->config;
  auto* cmd = app.add_subcommand(
      "load", "Open many links to a service on this machine and measure its echoes");
  cmd->add_option("TARGET", options->target, "tcp:127.x.x.x:PORT (the loopback range only)")
      ->required();
  // CLI::Range deduces one type from both bounds, hence the typed lower bounds such as
  // std::size_t{1} and 1u.
  cmd->add_option("--links", c.links, "Links to open")
      ->check(CLI::Range(std::size_t{1}, load::LINKS_MAX))
      ->capture_default_str();
  // The rate is per link: 100 links at 10 blocks a second offer the service 1000 a second.
  cmd->add_option("--rate", c.rate, "Blocks per second each link sends (0: idle links)")
      ->check(CLI::Range(0.0, load::RATE_MAX))
      ->capture_default_str();
  cmd->add_option("--bytes", c.bytes, "Data bytes of each block")
      ->check(CLI::Range(load::PAYLOAD_MIN, load::PAYLOAD_MAX))
      ->capture_default_str();
  cmd->add_option("--duration", c.durationS, "Seconds of sending, once every link is up")
      ->check(CLI::Range(0.0, load::DURATION_MAX_S))
      ->capture_default_str();
  cmd->add_option("--threads", c.threads, "Threads, each driving a share of the links")
      ->check(CLI::Range(1u, load::THREADS_MAX))
      ->capture_default_str();
  cmd->add_option("--connects", c.connects, "Connections being set up at once, at most")
      ->check(CLI::Range(std::size_t{1}, load::LINKS_MAX))
      ->capture_default_str();
  // No default is captured for the help, because the number depends on how many links are asked
  // for.
  cmd->add_option("--sources", c.sources,
                  "Source addresses 127.0.0.1, .2, ... (default: as many as the links need)")
      ->check(CLI::Range(std::size_t{1}, load::SOURCES_MAX));
  cmd->add_option("--setup-limit", c.setupLimitS, "Seconds the links get to come up")
      ->check(CLI::Range(1.0, load::DURATION_MAX_S))
      ->capture_default_str();
  cmd->add_option("--server-pid", c.serverPid, "The server's process, to report its CPU and RSS")
      ->check(WholeNumber(1, INT32_MAX));
  cmd->add_flag("--json", options->json, "The figures as JSON on standard output");
  cmd->callback([options, &status] { status = RunLoadCommand(*options); });
}

}  // namespace t7::cli
