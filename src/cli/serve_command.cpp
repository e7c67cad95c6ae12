// t7 serve: the remote service on TCP: every accepted connection gets a service engine of its
// own (echo, sink, source or a backend), on one of the server's threads (src/server). Here: the
// options, their checks, and the call.
#include <signal.h>

#include <asio/ip/tcp.hpp>
#include <charconv>
#include <memory>
#include <string>

#include "cli/capture_option.h"
#include "cli/commands.h"
#include "metrics/metrics_server.h"
#include "runtime/address.h"
#include "runtime/tcp_listener.h"
#include "server/server.h"
#include "service/services.h"
#include "text/plural.h"

namespace t7::cli {
namespace {

using service::SayServe;
using service::ServeOptions;

// Turns the serve command line into a running server and its end into an exit status.
// AddServeCommand binds each option to a shared ServeOptions, and CLI11 checks single values while
// it parses. The callback then hands the options to RunServe, which checks what depends on several
// options together, opens the capture, backend and metrics endpoint, and blocks in the server
// until it ends. A bad command line gives EXIT_USAGE, and a resource that cannot be had gives
// EXIT_FAILURE_STATUS.
constexpr char SERVICE_SOURCE[] = "source";
constexpr double MAX_INTERVAL_S = 24 * 60 * 60;
constexpr std::uint64_t MAX_SECONDS = 24 * 60 * 60;
// The system's bounds on the keepalive options (TCP_KEEPIDLE and TCP_KEEPINTVL, TCP_KEEPCNT).
constexpr std::uint32_t MAX_KEEPALIVE_S = 32767;
constexpr std::uint32_t MAX_KEEPALIVE_COUNT = 127;
constexpr std::size_t MAX_THREADS = 1024;

// Works in stages, each returning at the first error with its own message: service, listen
// address, option conflicts, capture, backend, metrics, then the server itself. The objects the
// server is given are locals declared before it, so they are destroyed after it; keep that order
// when adding another.
int RunServe(const ServeOptions& options) {
  service::ServiceSpec choice;
  std::string error;
  std::uint64_t count = 0;
  // Needs at least one entry in options.service, as front() on an empty vector is undefined.
  const std::string& name = options.service.front();
  // Each service's own arguments: source takes a count, the others none.
  if (name != SERVICE_SOURCE && options.service.size() > 1) {
    SayServe("--service " + name + " takes no argument, but '" + options.service[1] +
             "' was given");
    return EXIT_USAGE;
  }
  if (name == SERVICE_SOURCE && options.service.size() > 1) {
    const std::string& text = options.service[1];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    // from_chars stops at the first character that is no digit, so the end is compared too: "12x"
    // parses as 12 but leaves the x and is refused. An empty text, a minus sign and a number
    // beyond 64 bits set ec, and 0 is refused by the last test.
    if (ec != std::errc() || end != text.data() + text.size() || count == 0) {
      SayServe("--service source N: '" + text + "' is not a number of blocks from 1 up");
      return EXIT_USAGE;
    }
  }
  // count is still 0 here unless source was given an N.
  if (!service::ParseServiceSpec(name, count, choice, &error)) {
    SayServe(error);
    return EXIT_USAGE;
  }
  runtime::Address address;
  if (!runtime::ParseAddress(options.listen, runtime::AddressRole::kListen, &address, &error)) {
    SayServe(error);
    return EXIT_USAGE;
  }
  asio::ip::tcp::endpoint endpoint;
  // Only a TCP address needs an endpoint. For the other kinds it stays default-constructed and
  // goes unused, since Serve below takes the address itself.
  if (address.kind == runtime::AddressKind::kTcpListen &&
      !runtime::ParseListenAddress(address.host + ":" + std::to_string(address.port), &endpoint,
                                   &error)) {
    SayServe(error);
    return EXIT_USAGE;
  }
  if (options.proxyProtocol && address.kind != runtime::AddressKind::kTcpListen) {
    SayServe("--proxy-protocol needs a TCP --listen address: a load balancer connects there");
    return EXIT_USAGE;
  }
  if (options.json && address.kind == runtime::AddressKind::kStdio) {
    SayServe("--json writes to standard output, which --listen stdio uses for the link");
    return EXIT_USAGE;
  }
  // Stays owned here; the server and FinishCapture get the bare pointer.
  std::unique_ptr<runtime::CaptureFile> capture;
  if (!OpenCapture("serve", options.capturePath, runtime::CaptureClock::kWall, capture)) {
    return EXIT_FAILURE_STATUS;
  }
  service::BackendTarget target;
  const bool withBackend = !options.backend.empty();
  if (withBackend) {
    if (!service::ParseBackendTarget(options.backend, &target, &error)) {
      SayServe(error);
      return EXIT_USAGE;
    }
    // A malformed target is the command line's mistake, but one that does not resolve is a fault
    // of the surroundings, hence the different exit status.
    if (!service::ResolveBackendTarget(&target, &error)) {
      SayServe(error);
      return EXIT_FAILURE_STATUS;
    }
  }
  metrics::MetricsServer metricsEndpoint;
  if (!options.metrics.empty()) {
    asio::ip::tcp::endpoint at;
    if (!runtime::ParseListenAddress(options.metrics, &at, &error)) {
      SayServe("--metrics: " + error);
      return EXIT_USAGE;
    }
    // The address is claimed before the server exists, so a port already in use ends the verb
    // before any link is taken.
    if (!metricsEndpoint.Listen(at.address().to_string(), at.port(), &error)) {
      SayServe(error);
      return EXIT_FAILURE_STATUS;
    }
  }
  // The metrics endpoint's connections come out of the links' descriptors, at most its cap.
  const std::size_t raised = runtime::RaiseDescriptorLimit();
  const std::size_t metricsDescriptors = options.metrics.empty() ? 0 : options.metricsConnections;
  // The comparison keeps the unsigned subtraction from wrapping: with 1024 descriptors and 100 for
  // metrics the links get 924, but with 50 and 100 they get 0 and not a huge number.
  const std::size_t descriptorLimit = raised > metricsDescriptors ? raised - metricsDescriptors : 0;
  // The same reduced limit goes into the thread count and into the server, so both reckon without
  // the metrics connections.
  service::Server server(options, choice, capture.get(), withBackend ? &target : nullptr,
                         service::ServeThreadCount(options, address, descriptorLimit),
                         descriptorLimit);
  const std::string what =
      withBackend ? "backend " + target.text : "service " + options.service.front();
  // On TCP the server listens for connections; with any other kind it serves the address directly.
  const bool ready = address.kind == runtime::AddressKind::kTcpListen
                         ? server.Listen(endpoint, what, &error)
                         : server.Serve(address, &error);
  if (!ready) {
    SayServe(error);
    return EXIT_FAILURE_STATUS;
  }
  if (!options.metrics.empty()) {
    // Reached only once the server is ready, and the server's figures are attached before the
    // endpoint starts.
    server.PublishMetrics(metricsEndpoint);
    metricsEndpoint.Start(options.metricsConnections, SayServe);
    SayServe("metrics on http://" + metricsEndpoint.Address() + metrics::METRICS_PATH);
  }
  // Blocks until serving ends, and gives the signal that stopped it, or 0 when it ended without
  // one.
  const int signal = server.Run();
  const std::string summary =
      text::Plural(server.Served(), "connection", "connections") + " served; " + server.Summary();
  // SIGTERM is a daemon's orderly stop: when every link drained, the job is done (0, as
  // systemd expects of a clean stop); a link cut at the drain limit, or SIGINT, is 128+N.
  if (signal == 0) {
    SayServe("stopped: " + summary);
    return FinishCapture(capture.get(), EXIT_OK);
  }
  const std::uint64_t cut = server.LinksCut();
  // Called for a clean SIGTERM as well, because it also prints the closing line; its status is
  // then dropped below.
  const int status = SignalExit("serve", signal,
                                summary + (cut != 0 ? "; " + text::Plural(cut, "link", "links") +
                                                          " cut before they had drained"
                                                    : ""));
  // SIGTERM is 15: with no link cut the status is EXIT_OK, with one cut it is 128 + 15 = 143.
  // SIGINT is 2 and gives 130 whether or not links were cut.
  return FinishCapture(capture.get(), signal == SIGTERM && cut == 0 ? EXIT_OK : status);
}

}  // namespace

// Only declares the options; nothing is opened until the callback runs. status is captured by
// reference, so the caller's variable must outlive the parse.
void AddServeCommand(CLI::App& app, int& status) {
  // Shared because the options are written during parsing, after this function has returned; the
  // callback's copy keeps them alive.
  auto options = std::make_shared<ServeOptions>();
  auto* cmd = app.add_subcommand(
      "serve", "Run the remote service: answer links on TCP, a serial line or stdio");
  cmd->add_option(
         "--listen", options->listen,
         "Where to wait for links: " + runtime::AddressGrammar(runtime::AddressRole::kListen) +
             " (stdio and serial: one link)")
      ->check(AddressCheck(runtime::AddressRole::kListen))
      ->capture_default_str();
  // One or two values, so that "--service source 5" arrives as two entries; RunServe decides
  // whether the second is allowed.
  auto* service =
      cmd->add_option("--service", options->service,
                      "echo (every block back), sink (take them), or source N (send N blocks)")
          ->expected(1, 2);
  // Excluding --service means that the two cannot be given together, yet RunServe still reads
  // options.service when a backend is set.
  auto* backend = cmd->add_option("--backend", options->backend,
                                  "tcp:HOST:PORT or exec:COMMAND: one backend per link gets its "
                                  "blocks and events as records (docs/serve.md)")
                      ->excludes(service);
  cmd->add_flag("--client-record", options->clientRecord,
                "Before each Up record, send the backend a Client record that names the client "
                "(with --proxy-protocol, the one the balancer's header gives)")
      ->needs(backend);
  auto* metrics = cmd->add_option("--metrics", options->metrics,
                                  "HOST:PORT to serve Prometheus metrics on, at /metrics");
  // Needs --metrics, without which RunServe reserves no descriptors for these connections.
  cmd->add_option("--metrics-connections", options->metricsConnections,
                  "Metrics connections open at once; further ones wait (their descriptors are "
                  "kept for links)")
      ->check(CLI::PositiveNumber)
      ->needs(metrics)
      ->capture_default_str();
  cmd->add_option("--banner", options->banner,
                  "Modem text to send before the first frame, e.g. \"CONNECT 33600\"");
  // 0 is refused here, and no default is shown: leaving the option out is the way not to hang up.
  cmd->add_option("--hangup-after", options->hangupAfter,
                  "Send NO CARRIER and close each connection after this many seconds")
      ->check(WholeNumber(1, MAX_SECONDS));
  cmd->add_option("--silent-limit", options->silentLimit,
                  "Give up on a client silent for this many seconds")
      ->check(WholeNumber(1, MAX_SECONDS))
      ->capture_default_str();
  // The range starts at 0, unlike the silent limit's, because 0 has a meaning here: no probes.
  cmd->add_option("--idle-probe", options->idleProbe,
                  "Send a heartbeat on a link idle this many seconds, and give up on it after "
                  "the silent limit without an answer (0: an idle link sends nothing)")
      ->check(CLI::Range(std::uint64_t{0}, MAX_SECONDS))
      ->capture_default_str();
  cmd->add_option("--keepalive-idle", options->keepalive.idleS,
                  "TCP keepalive: probe a connection silent this many seconds (0: off)")
      ->check(CLI::Range(std::uint32_t{0}, MAX_KEEPALIVE_S))
      ->capture_default_str();
  // Starts at 1: only --keepalive-idle has 0 as its way to turn probing off.
  cmd->add_option("--keepalive-interval", options->keepalive.intervalS,
                  "TCP keepalive: seconds between unanswered probes")
      ->check(CLI::Range(std::uint32_t{1}, MAX_KEEPALIVE_S))
      ->capture_default_str();
  cmd->add_option("--keepalive-count", options->keepalive.count,
                  "TCP keepalive: unanswered probes before the connection is given up")
      ->check(CLI::Range(std::uint32_t{1}, MAX_KEEPALIVE_COUNT))
      ->capture_default_str();
  // 0 is accepted and gives the links no time to drain.
  cmd->add_option("--drain", options->drain,
                  "On SIGTERM, give the links this many seconds to have everything acknowledged")
      ->check(CLI::Range(std::uint64_t{0}, MAX_SECONDS))
      ->capture_default_str();
  cmd->add_option("--link-bytes", options->linkBytes,
                  "End a link that holds more than this many bytes for its client")
      ->check(WholeNumber(1, SIZE_MAX))
      ->capture_default_str();
  // The transform rewrites the text before the check sees it: "64K" becomes 65536, which
  // WholeNumber can then read as plain digits. The false makes K mean 1024 and not 1000.
  cmd->add_option("--max-memory", options->maxMemory,
                  "Bytes the links may hold for their clients in all (K, M, G: 1024 and its "
                  "powers); above it the links that hold the most take no new blocks until "
                  "they drain (default: a quarter of physical memory)")
      ->transform(CLI::AsSizeValue(false))
      ->check(WholeNumber(1, UINT64_MAX));
  cmd->add_option("--max-links", options->maxLinks,
                  "Close connections beyond this many links at once (default: what the "
                  "descriptor limit allows)")
      ->check(WholeNumber(1, SIZE_MAX));
  // No default is captured, here or for --max-links and --max-memory, since the help text
  // describes a value that depends on the machine.
  cmd->add_option("--threads", options->threads,
                  "Event loops on threads of their own, each with a listener on the port; a "
                  "link stays on one (default: one per core)")
      ->check(WholeNumber(1, MAX_THREADS));
  cmd->add_flag("--proxy-protocol", options->proxyProtocol,
                "Each connection starts with a PROXY protocol header (v1 or v2) from a load "
                "balancer; the link is named by the client it gives");
  cmd->add_flag("--once", options->once, "Serve one connection, then exit");
  cmd->add_flag("-v,--verbose", options->verbose, "Report link events of each connection");
  cmd->add_flag("--json", options->json,
                "One JSON object per connection as it ends, on standard output (JSON Lines)");
  // Takes fractions, unlike the whole-second options above: 0.5 is valid, 0.0005 is refused, and
  // the top is 86400, one day.
  cmd->add_option("--interval", options->intervalSeconds,
                  "A line of figures for all connections every this many seconds (0: none)")
      ->check(IntervalSeconds(MAX_INTERVAL_S));
  AddCaptureOption(*cmd, options->capturePath,
                   "every connection, each as an interface of its own,");
  cmd->footer(
      "Exit status: 0 --once ended, or SIGTERM and every link drained; 1 a fault; 2 a wrong "
      "command line; 130 SIGINT; 143 SIGTERM when the drain limit cut a link.");
  // Runs once parsing has succeeded, so RunServe sees values that have passed their checks.
  cmd->callback([options, &status] { status = RunServe(*options); });
}

}  // namespace t7::cli
