// t7 serve: the remote service on TCP: every accepted connection gets a service engine of its
// own (echo, sink or source), all on one event loop.
#include <signal.h>

#include <asio/ip/tcp.hpp>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "metrics/metrics_server.h"
#include "runtime/asio_loop.h"
#include "service/backend_link.h"
#include "service/metrics_publisher.h"
#include "service/serve_drain.h"
#include "service/serve_metrics.h"
#include "service/service_connection.h"
#include "service/services.h"
#include "service/tcp_listener.h"

namespace t7::cli {
namespace {

using service::ServiceEngine;

constexpr char DEFAULT_LISTEN[] = "127.0.0.1:5190";
constexpr std::uint64_t MS_PER_SECOND = 1000;
constexpr std::uint64_t DEFAULT_SILENT_LIMIT_S = 60;
constexpr std::uint64_t MAX_SECONDS = 24 * 60 * 60;
constexpr std::uint64_t DEFAULT_DRAIN_S = 10;
constexpr int EXIT_SIGNAL_BASE = 128;
// A connection's bounds against a client that sends faster than it takes: blocks waiting to be
// sent (64 windows; a client that acknowledges keeps them within a window or two) and bytes it
// leaves unread.
constexpr std::size_t MAX_WAITING_BLOCKS = 64 * service::SERVICE_WINDOW;
constexpr std::size_t MAX_WRITE_BACKLOG = runtime::WRITE_QUEUE_LIMIT;

struct ServeOptions {
  std::string listen = DEFAULT_LISTEN;
  std::vector<std::string> service = {"echo"};
  std::string backend;  // "" : the built-in service
  std::string metrics;  // HOST:PORT of the metrics endpoint ("" none)
  std::string banner;
  std::uint64_t hangupAfter = 0;
  std::uint64_t silentLimit = DEFAULT_SILENT_LIMIT_S;
  std::uint64_t drain = DEFAULT_DRAIN_S;
  bool once = false;
  bool verbose = false;
};

void Say(const std::string& text) {
  std::fprintf(stderr, "t7 serve: %s\n", text.c_str());
}

// Reporting: the chosen service, telling standard error what the link does.
class Reporting : public service::ServiceApp {
 public:
  Reporting(std::unique_ptr<service::ServiceApp> inner, std::string name, bool verbose)
      : inner_(std::move(inner)), name_(std::move(name)), verbose_(verbose) {}
  void OnLinkUp(ServiceEngine& engine) override {
    Say(name_ + ": link up (INIT of " + std::to_string(engine.initRecord().size()) + " bytes)");
    inner_->OnLinkUp(engine);
  }
  void OnBlock(ServiceEngine& engine, std::span<const std::uint8_t> payload) override {
    inner_->OnBlock(engine, payload);
  }
  void OnAcked(ServiceEngine& engine, std::size_t count) override {
    inner_->OnAcked(engine, count);
  }
  void OnGameLeft(ServiceEngine& engine) override {
    if (verbose_) Say(name_ + ": line released for a game");
    inner_->OnGameLeft(engine);
  }
  void OnGameReturned(ServiceEngine& engine) override {
    if (verbose_) Say(name_ + ": link restored after the game");
    inner_->OnGameReturned(engine);
  }
  void OnClosed(ServiceEngine& engine, service::CloseReason reason) override {
    inner_->OnClosed(engine, reason);
  }

 private:
  std::unique_ptr<service::ServiceApp> inner_;
  std::string name_;
  bool verbose_;
};

class Server {
 public:
  Server(runtime::AsioLoop& loop, const ServeOptions& options, const service::ServiceSpec& choice,
         std::unique_ptr<service::BackendLinks> backends)
      : loop_(loop),
        options_(options),
        choice_(choice),
        backends_(std::move(backends)),
        drain_(loop,
               [this](const std::function<void(service::ServiceConnection&)>& fn) {
                 for (auto& [id, connection] : connections_) fn(*connection.service);
               }),
        listener_(loop) {}

  bool Listen(const asio::ip::tcp::endpoint& endpoint, std::string* error) {
    if (!listener_.Listen(endpoint, error)) return false;
    Say("listening on " + listener_.Address() + ", " +
        (backends_ ? "backend " + backends_->target().text
                   : "service " + options_.service.front()));
    listener_.Start([this](std::unique_ptr<runtime::Channel> channel) { Open(std::move(channel)); },
                    Say, options_.once);
    return true;
  }

  // OnSignal: the first SIGTERM or SIGINT stops accepting and drains the links; a second SIGINT
  // ends them at once.
  void OnSignal(int signal) {
    if (!drain_.started()) {
      stopping_ = true;
      stopSignal_ = signal;
      listener_.Close();
      Say("stopping: " + std::to_string(connections_.size()) + " links drain for up to " +
          std::to_string(options_.drain) + " s (SIGINT again ends them at once)");
      drain_.Start(options_.drain * MS_PER_SECOND);
    } else if (signal == SIGINT) {
      drain_.EndNow();
    }
  }

  // ExitStatus: 0, or 128 + the signal for a SIGINT (a SIGTERM is the orderly stop).
  int ExitStatus() const { return stopSignal_ == SIGINT ? EXIT_SIGNAL_BASE + SIGINT : EXIT_OK; }
  std::string Summary() const { return metrics_.Summary(); }

  // PublishMetrics: the metrics go to endpoint from now on.
  void PublishMetrics(metrics::MetricsServer& endpoint) {
    publisher_ = std::make_unique<service::MetricsPublisher>(
        loop_, metrics_, endpoint, [this](service::LinkTotals* live) {
          for (const auto& [id, connection] : connections_) {
            live->Add(service::LinkTotals::Of(connection.service->engine().counters()));
          }
          return connections_.size();
        });
  }

  bool Finished() const {
    return stopping_ && connections_.empty() && (!backends_ || backends_->Idle());
  }

 private:
  struct Connection {
    std::unique_ptr<runtime::Channel> channel;
    std::unique_ptr<service::ServiceConnection> service;
  };

  void Open(std::unique_ptr<runtime::Channel> channel) {
    const std::uint64_t id = nextId_++;
    metrics_.NoteAccepted();
    Connection connection;
    connection.channel = std::move(channel);
    const std::string name = "connection " + std::to_string(id);
    Say(name + " from " + connection.channel->Name());
    service::ServiceConfig config;
    config.silentLimitMs = static_cast<service::Millis>(options_.silentLimit * MS_PER_SECOND);
    service::ConnectionOptions connectionOptions;
    connectionOptions.banner = options_.banner;
    connectionOptions.hangupAfterMs = options_.hangupAfter * MS_PER_SECOND;
    connectionOptions.maxWaitingBlocks = MAX_WAITING_BLOCKS;
    connectionOptions.maxWriteBacklog = MAX_WRITE_BACKLOG;
    connection.service = std::make_unique<service::ServiceConnection>(
        loop_, *connection.channel, config,
        std::make_unique<Reporting>(MakeApp(id), name, options_.verbose), connectionOptions);
    connection.service->OnDone([this, id, name](const std::string& reason) {
      auto found = connections_.find(id);
      if (found == connections_.end()) return;
      const auto& counters = found->second.service->engine().counters();
      Say(name + " ended: " + reason + " (" + std::to_string(counters.blocksDelivered) +
          " blocks in, " + std::to_string(counters.blocksSent) + " out of which " +
          std::to_string(counters.blocksAcked) + " acknowledged, " +
          std::to_string(counters.framesRetransmitted) + " frames sent again)");
      const bool byBackend = backends_ && backends_->Ended(id, reason);
      metrics_.NoteEnded(
          service::ClassifyEnd(found->second.service->engine().closeReason(), byBackend, stopping_),
          counters);
      connections_.erase(found);
      if (options_.once) stopping_ = true;
    });
    auto& started = connections_.emplace(id, std::move(connection)).first->second;
    started.service->Start();
  }

  // MakeApp: the application of connection id: its backend, or the built-in service.
  std::unique_ptr<service::ServiceApp> MakeApp(std::uint64_t id) {
    if (!backends_) return service::MakeService(choice_);
    return backends_->Open(id, service::HooksFor([this, id]() -> service::ServiceConnection* {
                             const auto found = connections_.find(id);
                             return found == connections_.end() ? nullptr
                                                                : found->second.service.get();
                           }));
  }

  runtime::AsioLoop& loop_;
  const ServeOptions& options_;
  const service::ServiceSpec& choice_;
  std::unique_ptr<service::BackendLinks> backends_;
  service::ServeMetrics metrics_;
  std::unique_ptr<service::MetricsPublisher> publisher_;
  service::ServeDrain drain_;
  int stopSignal_ = 0;
  service::TcpListener listener_;
  std::map<std::uint64_t, Connection> connections_;
  std::uint64_t nextId_ = 1;
  bool stopping_ = false;
};

int RunServe(const ServeOptions& options) {
  service::ServiceSpec choice;
  std::string error;
  std::uint64_t count = 0;
  if (options.service.size() > 1) {
    const std::string& text = options.service[1];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (ec != std::errc() || end != text.data() + text.size()) {
      Say("'" + text + "' is not a number of blocks: --service source N");
      return EXIT_USAGE;
    }
  }
  if (!service::ParseServiceSpec(options.service.front(), count, choice, error)) {
    Say(error);
    return EXIT_USAGE;
  }
  asio::ip::tcp::endpoint endpoint;
  if (!service::ParseListenAddress(options.listen, &endpoint, &error)) {
    Say(error);
    return EXIT_USAGE;
  }
  runtime::AsioLoop loop;
  std::unique_ptr<service::BackendLinks> backends;
  if (!options.backend.empty()) {
    service::BackendTarget target;
    if (!service::ParseBackendTarget(options.backend, &target, &error)) {
      Say(error);
      return EXIT_USAGE;
    }
    if (!service::ResolveBackendTarget(&target, &error)) {
      Say(error);
      return EXIT_FAILURE_STATUS;
    }
    backends = std::make_unique<service::BackendLinks>(loop, std::move(target));
  }
  metrics::MetricsServer metricsEndpoint;
  if (!options.metrics.empty()) {
    asio::ip::tcp::endpoint at;
    if (!service::ParseListenAddress(options.metrics, &at, &error)) {
      Say("--metrics: " + error);
      return EXIT_USAGE;
    }
    if (!metricsEndpoint.Listen(at.address().to_string(), at.port(), &error)) {
      Say(error);
      return EXIT_FAILURE_STATUS;
    }
  }
  Server server(loop, options, choice, std::move(backends));
  if (!server.Listen(endpoint, &error)) {
    Say(error);
    return EXIT_FAILURE_STATUS;
  }
  if (!options.metrics.empty()) {
    server.PublishMetrics(metricsEndpoint);
    metricsEndpoint.Start();
    Say("metrics on http://" + metricsEndpoint.Address() + metrics::METRICS_PATH);
  }
  service::RunServerWithSignals(
      loop, [&server](int signal) { server.OnSignal(signal); },
      [&server] { return server.Finished(); });
  Say("stopped: " + server.Summary());
  return server.ExitStatus();
}

}  // namespace

void AddServeCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<ServeOptions>();
  auto* cmd = app.add_subcommand("serve", "Run the remote service: answer links on TCP");
  cmd->add_option("--listen", options->listen, "HOST:PORT to listen on")->capture_default_str();
  auto* service =
      cmd->add_option("--service", options->service,
                      "echo (every block back), sink (take them), or source N (send N blocks)")
          ->expected(1, 2);
  cmd->add_option("--backend", options->backend,
                  "tcp:HOST:PORT or exec:COMMAND: one backend per link gets its blocks and "
                  "events as records (docs/serve.md)")
      ->excludes(service);
  cmd->add_option("--metrics", options->metrics,
                  "HOST:PORT to serve Prometheus metrics on, at /metrics");
  cmd->add_option("--banner", options->banner,
                  "Modem text to send before the first frame, e.g. \"CONNECT 33600\"");
  cmd->add_option("--hangup-after", options->hangupAfter,
                  "Send NO CARRIER and close each connection after this many seconds")
      ->check(CLI::Range(std::uint64_t{1}, MAX_SECONDS));
  cmd->add_option("--silent-limit", options->silentLimit,
                  "Give up on a client silent for this many seconds")
      ->check(CLI::Range(std::uint64_t{1}, MAX_SECONDS))
      ->capture_default_str();
  cmd->add_option("--drain", options->drain,
                  "On SIGTERM, give the links this many seconds to have everything acknowledged")
      ->check(CLI::Range(std::uint64_t{0}, MAX_SECONDS))
      ->capture_default_str();
  cmd->add_flag("--once", options->once, "Serve one connection, then exit");
  cmd->add_flag("-v,--verbose", options->verbose, "Report link events of each connection");
  cmd->callback([options, &status] { status = RunServe(*options); });
}

}  // namespace t7::cli
