// t7 serve: the remote service on TCP: every accepted connection gets a service engine of its
// own (echo, sink or source), all on one event loop.
#include <signal.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/capture_option.h"
#include "cli/commands.h"
#include "cli/json_report.h"
#include "metrics/metrics_server.h"
#include "runtime/address.h"
#include "runtime/asio_loop.h"
#include "runtime/channel.h"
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
constexpr char SERVICE_SOURCE[] = "source";
constexpr double MAX_INTERVAL_S = 24 * 60 * 60;
constexpr std::uint64_t MS_PER_SECOND = 1000;
constexpr std::uint64_t DEFAULT_SILENT_LIMIT_S = 60;
constexpr std::uint64_t MAX_SECONDS = 24 * 60 * 60;
constexpr std::uint64_t DEFAULT_DRAIN_S = 10;
// A connection's bound against a client that leaves bytes unread (the bytes it may hold in all
// are --link-bytes).
constexpr std::size_t MAX_WRITE_BACKLOG = runtime::WRITE_QUEUE_LIMIT;
constexpr std::size_t DESCRIPTORS_PER_LINK = 1;     // the client's socket
constexpr std::size_t DESCRIPTORS_PER_BACKEND = 2;  // its socket, or its process's two pipes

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
  bool json = false;
  double intervalSeconds = 0;
  std::string capturePath;
  std::size_t linkBytes = service::DEFAULT_LINK_BYTES;
  std::size_t maxLinks = 0;  // 0: what the descriptor limit allows
};

// The figures of one connection's service engine, as the interval lines count them.
Tally TallyOf(const service::ServiceCounters& counters) {
  Tally tally;
  tally.bytesSent = counters.bytesOut;
  tally.bytesReceived = counters.bytesIn;
  tally.blocksSent = counters.blocksSent;
  tally.blocksReceived = counters.blocksDelivered;
  tally.retransmissions = counters.framesRetransmitted;
  for (std::size_t r = 0; r < tally.naks.size(); ++r) {
    tally.naks[r] = counters.naksSent[r] + counters.naksReceived[r];
  }
  return tally;
}

void Add(Tally& sum, const Tally& more) {
  sum.bytesSent += more.bytesSent;
  sum.bytesReceived += more.bytesReceived;
  sum.blocksSent += more.blocksSent;
  sum.blocksReceived += more.blocksReceived;
  sum.retransmissions += more.retransmissions;
  for (std::size_t r = 0; r < sum.naks.size(); ++r) sum.naks[r] += more.naks[r];
}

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
         capture::CaptureFile* capture, std::unique_ptr<service::BackendLinks> backends)
      : loop_(loop),
        options_(options),
        choice_(choice),
        backends_(std::move(backends)),
        drain_(loop,
               [this](const std::function<void(service::ServiceConnection&)>& fn) {
                 for (auto& [id, connection] : connections_) fn(*connection.service);
               }),
        listener_(loop),
        interval_("serve", options.intervalSeconds, options.json),
        startedAt_(loop.Now()),
        capture_(capture),
        maxLinks_(options.maxLinks != 0
                      ? options.maxLinks
                      : service::DefaultMaxLinks(
                            service::RaiseDescriptorLimit(),
                            DESCRIPTORS_PER_LINK + (backends_ ? DESCRIPTORS_PER_BACKEND : 0))) {
    if (interval_.PeriodMs() != 0) {
      intervalTimer_ = loop_.StartTimer(interval_.PeriodMs(), true, [this] {
        Tally all = ended_;
        for (const auto& [id, connection] : connections_) {
          Add(all, TallyOf(connection.service->engine().counters()));
        }
        interval_.Print(loop_.Now() - startedAt_, all);
      });
    }
  }
  ~Server() { loop_.CancelTimer(intervalTimer_); }

  // Serve: one link on a channel of its own (stdio, a serial line); the server ends with it.
  bool Serve(const runtime::Address& address, std::string* error) {
    auto channel = runtime::OpenChannel(loop_, address, error);
    if (!channel) return false;
    Say("serving one link on " + address.text + ", service " + options_.service.front());
    single_ = true;
    Open(std::move(channel));
    return true;
  }

  bool Listen(const asio::ip::tcp::endpoint& endpoint, std::string* error) {
    if (!listener_.Listen(endpoint, error)) return false;
    Say("listening on " + listener_.Address() + ", " +
        (backends_ ? "backend " + backends_->target().text
                   : "service " + options_.service.front()) +
        ", at most " + std::to_string(maxLinks_) + " links");
    listener_.SetMaxLinks(maxLinks_, [this] { return connections_.size(); });
    listener_.Start([this](std::unique_ptr<runtime::Channel> channel) { Open(std::move(channel)); },
                    Say, options_.once);
    return true;
  }

  // OnSignal: the first SIGTERM or SIGINT stops accepting and drains the links; a second SIGINT
  // ends them at once.
  void OnSignal(int signal) {
    if (!drain_.started()) {
      stopping_ = true;
      listener_.Close();
      Say("stopping: " + std::to_string(connections_.size()) + " links drain for up to " +
          std::to_string(options_.drain) + " s (SIGINT again ends them at once)");
      drain_.Start(options_.drain * MS_PER_SECOND);
    } else if (signal == SIGINT) {
      drain_.EndNow();
    }
  }

  std::string Summary() const { return metrics_.Summary(); }

  // PublishMetrics: the metrics go to endpoint from now on.
  void PublishMetrics(metrics::MetricsServer& endpoint) {
    publisher_ = std::make_unique<service::MetricsPublisher>(
        loop_, metrics_, endpoint, [this](service::LinkTotals* live) {
          metrics_.SetRefused(listener_.refused());
          for (const auto& [id, connection] : connections_) {
            live->Add(service::LinkTotals::Of(connection.service->engine().counters()));
          }
          return connections_.size();
        });
  }

  std::uint64_t Served() const { return nextId_ - 1; }

  bool Finished() const {
    return stopping_ && connections_.empty() && (!backends_ || backends_->Idle());
  }

 private:
  struct Connection {
    std::unique_ptr<runtime::Channel> channel;
    std::unique_ptr<service::ServiceConnection> service;
    std::uint64_t openedAt = 0;
  };

  // One JSON object per connection as it ends (JSON Lines on standard output).
  void ReportJson(std::uint64_t id, const Connection& connection, const std::string& reason) {
    const auto& c = connection.service->engine().counters();
    NakCounts sent{};
    NakCounts received{};
    std::copy(c.naksSent.begin(), c.naksSent.end(), sent.begin());
    std::copy(c.naksReceived.begin(), c.naksReceived.end(), received.begin());
    PrintJsonLine(
        stdout,
        Json{{"t7", "serve"},
             {"connection", id},
             {"peer", connection.channel->Name()},
             {"service", options_.service.front()},
             {"reason", reason},
             {"seconds", static_cast<double>(loop_.Now() - connection.openedAt) / MS_PER_SECOND},
             {"blocks",
              {{"in", c.blocksDelivered}, {"out", c.blocksSent}, {"acknowledged", c.blocksAcked}}},
             {"bytes", {{"in", c.bytesIn}, {"out", c.bytesOut}}},
             {"retransmissions", c.framesRetransmitted},
             {"naks_sent", NakJson(sent)},
             {"naks_received", NakJson(received)}});
  }

  void Open(std::unique_ptr<runtime::Channel> channel) {
    const std::uint64_t id = nextId_++;
    metrics_.NoteAccepted();
    Connection connection;
    connection.openedAt = loop_.Now();
    const std::string name = "connection " + std::to_string(id);
    connection.channel = capture::TapIf(capture_, loop_, std::move(channel), "service " + name);
    Say(name + " from " + connection.channel->Name());
    service::ServiceConfig config;
    config.silentLimitMs = static_cast<service::Millis>(options_.silentLimit * MS_PER_SECOND);
    service::ConnectionOptions connectionOptions;
    connectionOptions.banner = options_.banner;
    connectionOptions.hangupAfterMs = options_.hangupAfter * MS_PER_SECOND;
    connectionOptions.maxLinkBytes = options_.linkBytes;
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
      if (options_.json) ReportJson(id, found->second, reason);
      Add(ended_, TallyOf(counters));
      connections_.erase(found);
      if (options_.once || single_) stopping_ = true;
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
  service::TcpListener listener_;
  std::map<std::uint64_t, Connection> connections_;
  std::uint64_t nextId_ = 1;
  bool stopping_ = false;
  bool single_ = false;
  IntervalReport interval_;
  std::uint64_t startedAt_;
  runtime::TimerId intervalTimer_ = runtime::NO_TIMER;
  Tally ended_;                    // of the connections that have ended
  capture::CaptureFile* capture_;  // every connection an interface of its own, when set
  std::size_t maxLinks_;
};

int RunServe(const ServeOptions& options) {
  service::ServiceSpec choice;
  std::string error;
  std::uint64_t count = 0;
  const std::string& name = options.service.front();
  // Each service's own arguments: source takes a count, the others none.
  if (name != SERVICE_SOURCE && options.service.size() > 1) {
    Say("--service " + name + " takes no argument, but '" + options.service[1] + "' was given");
    return EXIT_USAGE;
  }
  if (name == SERVICE_SOURCE && options.service.size() > 1) {
    const std::string& text = options.service[1];
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), count);
    if (ec != std::errc() || end != text.data() + text.size() || count == 0) {
      Say("--service source N: '" + text + "' is not a number of blocks from 1 up");
      return EXIT_USAGE;
    }
  }
  if (!service::ParseServiceSpec(name, count, choice, error)) {
    Say(error);
    return EXIT_USAGE;
  }
  runtime::Address address;
  if (!runtime::ParseAddress(options.listen, runtime::AddressRole::kListen, &address, &error)) {
    Say(error);
    return EXIT_USAGE;
  }
  asio::ip::tcp::endpoint endpoint;
  if (address.kind == runtime::AddressKind::kTcpListen &&
      !service::ParseListenAddress(address.host + ":" + std::to_string(address.port), &endpoint,
                                   &error)) {
    Say(error);
    return EXIT_USAGE;
  }
  if (options.json && address.kind == runtime::AddressKind::kStdio) {
    Say("--json writes to standard output, which --listen stdio uses for the link");
    return EXIT_USAGE;
  }
  std::unique_ptr<capture::CaptureFile> capture;
  if (!OpenCapture("serve", options.capturePath, capture::CaptureClock::kWall, capture)) {
    return EXIT_FAILURE_STATUS;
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
  Server server(loop, options, choice, capture.get(), std::move(backends));
  const bool ready = address.kind == runtime::AddressKind::kTcpListen
                         ? server.Listen(endpoint, &error)
                         : server.Serve(address, &error);
  if (!ready) {
    Say(error);
    return EXIT_FAILURE_STATUS;
  }
  if (!options.metrics.empty()) {
    server.PublishMetrics(metricsEndpoint);
    metricsEndpoint.Start();
    Say("metrics on http://" + metricsEndpoint.Address() + metrics::METRICS_PATH);
  }
  const int signal = service::RunServerWithSignals(
      loop, [&server](int number) { server.OnSignal(number); },
      [&server] { return server.Finished(); });
  const std::string summary =
      std::to_string(server.Served()) + " connections served; " + server.Summary();
  if (signal == 0) {
    Say("stopped: " + summary);
    return EXIT_OK;
  }
  const int status = SignalExit("serve", signal, summary);
  // SIGTERM is the orderly stop: the links drained, so the job is done.
  return signal == SIGTERM ? EXIT_OK : status;
}

}  // namespace

void AddServeCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<ServeOptions>();
  auto* cmd = app.add_subcommand(
      "serve", "Run the remote service: answer links on TCP, a serial line or stdio");
  cmd->add_option(
         "--listen", options->listen,
         "Where to wait for links: " + runtime::AddressGrammar(runtime::AddressRole::kListen) +
             " (stdio and serial: one link)")
      ->check(AddressCheck(runtime::AddressRole::kListen))
      ->capture_default_str();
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
      ->check(WholeNumber(1, MAX_SECONDS));
  cmd->add_option("--silent-limit", options->silentLimit,
                  "Give up on a client silent for this many seconds")
      ->check(WholeNumber(1, MAX_SECONDS))
      ->capture_default_str();
  cmd->add_option("--drain", options->drain,
                  "On SIGTERM, give the links this many seconds to have everything acknowledged")
      ->check(CLI::Range(std::uint64_t{0}, MAX_SECONDS))
      ->capture_default_str();
  cmd->add_option("--link-bytes", options->linkBytes,
                  "End a link that holds more than this many bytes for its client")
      ->check(CLI::PositiveNumber)
      ->capture_default_str();
  cmd->add_option("--max-links", options->maxLinks,
                  "Close connections beyond this many links at once (default: what the "
                  "descriptor limit allows)")
      ->check(CLI::PositiveNumber);
  cmd->add_flag("--once", options->once, "Serve one connection, then exit");
  cmd->add_flag("-v,--verbose", options->verbose, "Report link events of each connection");
  cmd->add_flag("--json", options->json,
                "One JSON object per connection as it ends, on standard output (JSON Lines)");
  cmd->add_option("--interval", options->intervalSeconds,
                  "A line of figures for all connections every this many seconds (0: none)")
      ->check(FiniteRange(0.0, MAX_INTERVAL_S));
  AddCaptureOption(*cmd, options->capturePath,
                   "every connection, each as an interface of its own,");
  cmd->callback([options, &status] { status = RunServe(*options); });
}

}  // namespace t7::cli
