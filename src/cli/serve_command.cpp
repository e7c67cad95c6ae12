// t7 serve: the remote service on TCP: every accepted connection gets a service engine of its
// own (echo, sink, source or a backend), on one of the server's threads (serve_thread.h).
#include <signal.h>

#include <algorithm>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cli/capture_option.h"
#include "cli/commands.h"
#include "cli/json_report.h"
#include "cli/serve_thread.h"
#include "metrics/metrics_server.h"
#include "runtime/address.h"
#include "service/backend_link.h"
#include "service/metrics_publisher.h"
#include "service/serve_metrics.h"
#include "service/services.h"
#include "service/tcp_listener.h"
#include "text/plural.h"

namespace t7::cli {
namespace {

constexpr char SERVICE_SOURCE[] = "source";
constexpr double MAX_INTERVAL_S = 24 * 60 * 60;
constexpr std::uint64_t MAX_SECONDS = 24 * 60 * 60;
// The system's bounds on the keepalive options (TCP_KEEPIDLE and TCP_KEEPINTVL, TCP_KEEPCNT).
constexpr std::uint32_t MAX_KEEPALIVE_S = 32767;
constexpr std::uint32_t MAX_KEEPALIVE_COUNT = 127;
constexpr std::size_t MAX_THREADS = 1024;
constexpr std::size_t DESCRIPTORS_PER_LINK = 1;     // the client's socket
constexpr std::size_t DESCRIPTORS_PER_BACKEND = 2;  // its socket, or its process's two pipes
// A thread's own: its loop's epoll, wake-up and timer descriptors, and its listener.
constexpr std::size_t DESCRIPTORS_PER_THREAD = 4;
// By default a thread per core, but no more threads than leave this many descriptors each: under
// a small descriptor limit the links are better served by fewer threads than refused.
constexpr std::size_t MIN_DESCRIPTORS_PER_THREAD = 1024;

// The figures of links, as the interval lines count them.
Tally TallyOf(const service::LinkTotals& totals) {
  Tally tally;
  tally.bytesSent = totals.bytesOut;
  tally.bytesReceived = totals.bytesIn;
  tally.blocksSent = totals.blocksOut;
  tally.blocksReceived = totals.blocksIn;
  tally.retransmissions = totals.framesRetransmitted;
  for (std::size_t r = 0; r < tally.naks.size(); ++r) {
    tally.naks[r] = totals.naksSent[r] + totals.naksReceived[r];
  }
  return tally;
}

// ThreadCount: --threads, or one per core within the descriptor limit; a server of one link, or
// of one connection, needs one.
std::size_t ThreadCount(const ServeOptions& options, const runtime::Address& address,
                        std::size_t descriptorLimit) {
  if (address.kind != runtime::AddressKind::kTcpListen || options.once) return 1;
  if (options.threads != 0) return options.threads;
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(descriptorLimit / MIN_DESCRIPTORS_PER_THREAD, 1, cores);
}

// Gathering: the figures of every thread, summed as they come in on the first thread's loop.
struct Gathering {
  using Done =
      std::function<void(const ThreadFigures& sum, const std::vector<std::uint64_t>& lags)>;
  Gathering(std::size_t threads, Done then)
      : lags(threads), waiting(threads), done(std::move(then)) {}
  void Take(std::size_t thread, const ThreadFigures& figures, std::uint64_t lag) {
    sum.Add(figures);
    lags[thread] = lag;
    if (--waiting == 0) done(sum, lags);
  }
  ThreadFigures sum;
  std::vector<std::uint64_t> lags;
  std::size_t waiting;
  Done done;
};

// Server: the threads of t7 serve. The first runs on the calling thread and also takes the
// signals, the interval lines and the metrics; the others run their loops on threads of their
// own. A thread's links stay on it; what the first needs of the others it asks by posting to
// their loops, and they answer by posting back.
class Server {
 public:
  Server(const ServeOptions& options, const service::ServiceSpec& choice,
         runtime::CaptureFile* capture, const service::BackendTarget* backend, std::size_t threads,
         std::size_t descriptorLimit)
      : options_(options),
        finished_(threads),
        interval_("serve", options.intervalSeconds, options.json) {
    // The first thread's descriptors are in the reserve; the others' come out of the links'.
    const std::size_t threadsOwn = (threads - 1) * DESCRIPTORS_PER_THREAD;
    shared_.maxLinks = options.maxLinks != 0
                           ? options.maxLinks
                           : service::DefaultMaxLinks(
                                 descriptorLimit > threadsOwn ? descriptorLimit - threadsOwn : 0,
                                 DESCRIPTORS_PER_LINK + (backend ? DESCRIPTORS_PER_BACKEND : 0));
    shared_.memory.SetLimit(options.maxMemory != 0 ? options.maxMemory
                                                   : service::DefaultMaxMemory());
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.push_back(
          std::make_unique<ServeThread>(threads > 1 ? "thread " + std::to_string(i) : std::string(),
                                        options, choice, capture, backend, shared_));
    }
    startedAt_ = First().loop().Now();
    if (interval_.PeriodMs() != 0) {
      intervalTimer_ = First().loop().StartTimer(interval_.PeriodMs(), true, [this] {
        Gather([this](const ThreadFigures& sum, const std::vector<std::uint64_t>&) {
          service::LinkTotals all = sum.metrics.endedTotals();
          all.Add(sum.live);
          interval_.Print(First().loop().Now() - startedAt_, TallyOf(all));
        });
      });
    }
  }
  ~Server() { First().loop().CancelTimer(intervalTimer_); }

  bool Serve(const runtime::Address& address, std::string* error) {
    if (!First().Serve(address, error)) return false;
    SayServe("serving one link on " + address.text + ", service " + options_.service.front());
    return true;
  }

  // Listen: the first thread accepts; with several, it hands each connection to the next
  // thread in turn (itself included), in the order they came.
  bool Listen(const asio::ip::tcp::endpoint& endpoint, const std::string& what,
              std::string* error) {
    if (!First().Listen(endpoint, error)) return false;
    SayServe("listening on " + First().ListenAddress() + ", " + what + ", at most " +
             text::Plural(shared_.maxLinks, "link", "links") +
             (threads_.size() > 1 ? ", " + std::to_string(threads_.size()) + " threads" : ""));
    if (threads_.size() == 1) {
      First().StartAccepting();
    } else {
      First().StartHandingOut([this](asio::ip::tcp::socket socket) { HandOut(std::move(socket)); });
    }
    return true;
  }

  // PublishMetrics: the metrics of every thread, summed, go to endpoint from now on.
  void PublishMetrics(metrics::MetricsServer& endpoint) {
    endpoint_ = &endpoint;
    endpoint.SetReady(true);
    for (auto& thread : threads_) thread->ProbeLag();
    publisher_ = std::make_unique<service::MetricsPublisher>(
        First().loop(), endpoint, [this](const service::MetricsPublisher::Publish& publish) {
          Gather([this, publish](const ThreadFigures& sum, const std::vector<std::uint64_t>& lags) {
            const service::MemoryFigures memory{shared_.memory.held(), shared_.memory.limit(),
                                                shared_.memory.linksHeld()};
            publish(sum.metrics.Render(sum.open, sum.live, lags, memory));
          });
        });
  }

  // Run: every thread until all have finished after a stop; the first signal's number, or 0.
  int Run() {
    std::vector<std::thread> running;
    for (std::size_t i = 1; i < threads_.size(); ++i) {
      running.emplace_back([this, i] {
        threads_[i]->Run();
        finished_[i] = true;
        First().loop().Post([] {});  // the first thread looks again
      });
    }
    const int signal = service::RunServerWithSignals(
        First().loop(), [this](int number) { OnSignal(number); }, [this] { return AllFinished(); });
    for (auto& thread : running) thread.join();
    return signal;
  }

  // After Run:
  std::string Summary() const {
    service::ServeMetrics all;
    for (const auto& thread : threads_) all.Add(thread->metrics());
    return all.Summary();
  }
  std::uint64_t Served() const { return shared_.nextId - 1; }
  std::uint64_t LinksCut() const {
    std::uint64_t cut = 0;
    for (const auto& thread : threads_) cut += thread->LinksCut();
    return cut;
  }

 private:
  ServeThread& First() { return *threads_.front(); }

  void OnSignal(int signal) {
    if (!stopping_) {
      stopping_ = true;
      if (endpoint_ != nullptr) endpoint_->SetReady(false);  // balancers send new links elsewhere
      SayServe("stopping: " + text::Plural(shared_.open, "link drains", "links drain") +
               " for up to " + std::to_string(options_.drain) +
               " s (SIGINT again ends them at once)");
    }
    First().OnSignal(signal);
    for (std::size_t i = 1; i < threads_.size(); ++i) {
      ServeThread* thread = threads_[i].get();
      thread->loop().Post([thread, signal] { thread->OnSignal(signal); });
    }
  }

  // HandOut: the socket leaves the first thread's loop and joins the next thread's.
  void HandOut(asio::ip::tcp::socket socket) {
    ServeThread* to = threads_[nextThread_].get();
    nextThread_ = (nextThread_ + 1) % threads_.size();
    if (to == &First()) {
      to->Adopt(std::move(socket));
      return;
    }
    asio::error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    const int descriptor = ec ? -1 : socket.release(ec);
    if (ec || descriptor < 0) {
      shared_.Closed();
      SayServe("a connection was lost on its way to a thread: " + ec.message());
      return;
    }
    to->loop().Post([to, descriptor, protocol] { to->Adopt(descriptor, protocol); });
  }

  bool AllFinished() {
    if (!First().Finished()) return false;
    for (std::size_t i = 1; i < threads_.size(); ++i) {
      if (!finished_[i]) return false;
    }
    return true;
  }

  // Gather: done, on the first thread's loop, with the figures of every thread. A thread that
  // has already ended does not answer (only while the server stops).
  void Gather(Gathering::Done done) {
    auto gathering = std::make_shared<Gathering>(threads_.size(), std::move(done));
    runtime::AsioLoop& first = First().loop();
    for (std::size_t i = 1; i < threads_.size(); ++i) {
      ServeThread* thread = threads_[i].get();
      thread->loop().Post([thread, i, gathering, &first] {
        auto figures = std::make_shared<ThreadFigures>(thread->Figures());
        const std::uint64_t lag = thread->TakeLag();
        first.Post([i, gathering, figures, lag] { gathering->Take(i, *figures, lag); });
      });
    }
    gathering->Take(0, First().Figures(), First().TakeLag());
  }

  const ServeOptions& options_;
  ServeShared shared_;
  std::vector<std::unique_ptr<ServeThread>> threads_;
  std::vector<std::atomic<bool>> finished_;  // set by each thread but the first as it ends
  std::size_t nextThread_ = 0;               // the thread of the next connection
  bool stopping_ = false;
  IntervalReport interval_;
  std::uint64_t startedAt_ = 0;
  runtime::TimerId intervalTimer_ = runtime::NO_TIMER;
  std::unique_ptr<service::MetricsPublisher> publisher_;
  metrics::MetricsServer* endpoint_ = nullptr;  // its /readyz follows the drain
};

int RunServe(const ServeOptions& options) {
  service::ServiceSpec choice;
  std::string error;
  std::uint64_t count = 0;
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
    if (ec != std::errc() || end != text.data() + text.size() || count == 0) {
      SayServe("--service source N: '" + text + "' is not a number of blocks from 1 up");
      return EXIT_USAGE;
    }
  }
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
  if (address.kind == runtime::AddressKind::kTcpListen &&
      !service::ParseListenAddress(address.host + ":" + std::to_string(address.port), &endpoint,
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
    if (!service::ResolveBackendTarget(&target, &error)) {
      SayServe(error);
      return EXIT_FAILURE_STATUS;
    }
  }
  metrics::MetricsServer metricsEndpoint;
  if (!options.metrics.empty()) {
    asio::ip::tcp::endpoint at;
    if (!service::ParseListenAddress(options.metrics, &at, &error)) {
      SayServe("--metrics: " + error);
      return EXIT_USAGE;
    }
    if (!metricsEndpoint.Listen(at.address().to_string(), at.port(), &error)) {
      SayServe(error);
      return EXIT_FAILURE_STATUS;
    }
  }
  // The metrics endpoint's connections come out of the links' descriptors, at most its cap.
  const std::size_t raised = service::RaiseDescriptorLimit();
  const std::size_t metricsDescriptors = options.metrics.empty() ? 0 : options.metricsConnections;
  const std::size_t descriptorLimit = raised > metricsDescriptors ? raised - metricsDescriptors : 0;
  Server server(options, choice, capture.get(), withBackend ? &target : nullptr,
                ThreadCount(options, address, descriptorLimit), descriptorLimit);
  const std::string what =
      withBackend ? "backend " + target.text : "service " + options.service.front();
  const bool ready = address.kind == runtime::AddressKind::kTcpListen
                         ? server.Listen(endpoint, what, &error)
                         : server.Serve(address, &error);
  if (!ready) {
    SayServe(error);
    return EXIT_FAILURE_STATUS;
  }
  if (!options.metrics.empty()) {
    server.PublishMetrics(metricsEndpoint);
    metricsEndpoint.Start(options.metricsConnections, SayServe);
    SayServe("metrics on http://" + metricsEndpoint.Address() + metrics::METRICS_PATH);
  }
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
  const int status = SignalExit("serve", signal,
                                summary + (cut != 0 ? "; " + text::Plural(cut, "link", "links") +
                                                          " cut before they had drained"
                                                    : ""));
  return FinishCapture(capture.get(), signal == SIGTERM && cut == 0 ? EXIT_OK : status);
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
  cmd->add_option("--metrics-connections", options->metricsConnections,
                  "Metrics connections open at once; further ones wait (their descriptors are "
                  "kept for links)")
      ->check(CLI::PositiveNumber)
      ->needs(metrics)
      ->capture_default_str();
  cmd->add_option("--banner", options->banner,
                  "Modem text to send before the first frame, e.g. \"CONNECT 33600\"");
  cmd->add_option("--hangup-after", options->hangupAfter,
                  "Send NO CARRIER and close each connection after this many seconds")
      ->check(WholeNumber(1, MAX_SECONDS));
  cmd->add_option("--silent-limit", options->silentLimit,
                  "Give up on a client silent for this many seconds")
      ->check(WholeNumber(1, MAX_SECONDS))
      ->capture_default_str();
  cmd->add_option("--idle-probe", options->idleProbe,
                  "Send a heartbeat on a link idle this many seconds, and give up on it after "
                  "the silent limit without an answer (0: an idle link sends nothing)")
      ->check(CLI::Range(std::uint64_t{0}, MAX_SECONDS))
      ->capture_default_str();
  cmd->add_option("--keepalive-idle", options->keepalive.idleS,
                  "TCP keepalive: probe a connection silent this many seconds (0: off)")
      ->check(CLI::Range(std::uint32_t{0}, MAX_KEEPALIVE_S))
      ->capture_default_str();
  cmd->add_option("--keepalive-interval", options->keepalive.intervalS,
                  "TCP keepalive: seconds between unanswered probes")
      ->check(CLI::Range(std::uint32_t{1}, MAX_KEEPALIVE_S))
      ->capture_default_str();
  cmd->add_option("--keepalive-count", options->keepalive.count,
                  "TCP keepalive: unanswered probes before the connection is given up")
      ->check(CLI::Range(std::uint32_t{1}, MAX_KEEPALIVE_COUNT))
      ->capture_default_str();
  cmd->add_option("--drain", options->drain,
                  "On SIGTERM, give the links this many seconds to have everything acknowledged")
      ->check(CLI::Range(std::uint64_t{0}, MAX_SECONDS))
      ->capture_default_str();
  cmd->add_option("--link-bytes", options->linkBytes,
                  "End a link that holds more than this many bytes for its client")
      ->check(WholeNumber(1, SIZE_MAX))
      ->capture_default_str();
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
  cmd->add_option("--interval", options->intervalSeconds,
                  "A line of figures for all connections every this many seconds (0: none)")
      ->check(IntervalSeconds(MAX_INTERVAL_S));
  AddCaptureOption(*cmd, options->capturePath,
                   "every connection, each as an interface of its own,");
  cmd->footer(
      "Exit status: 0 --once ended, or SIGTERM and every link drained; 1 a fault; 2 a wrong "
      "command line; 130 SIGINT; 143 SIGTERM when the drain limit cut a link.");
  cmd->callback([options, &status] { status = RunServe(*options); });
}

}  // namespace t7::cli
