// t7 serve: the remote service on TCP: every accepted connection gets a service engine of its
// own (echo, sink or source), all on one event loop.
#include <asio/ip/tcp.hpp>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "runtime/asio_loop.h"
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
// A connection's bound against a client that leaves bytes unread (the bytes it may hold in all
// are --link-bytes).
constexpr std::size_t MAX_WRITE_BACKLOG = runtime::WRITE_QUEUE_LIMIT;
constexpr std::size_t DESCRIPTORS_PER_LINK = 1;  // the client's socket

struct ServeOptions {
  std::string listen = DEFAULT_LISTEN;
  std::vector<std::string> service = {"echo"};
  std::string banner;
  std::uint64_t hangupAfter = 0;
  std::uint64_t silentLimit = DEFAULT_SILENT_LIMIT_S;
  bool once = false;
  bool verbose = false;
  std::size_t linkBytes = service::DEFAULT_LINK_BYTES;
  std::size_t maxLinks = 0;  // 0: what the descriptor limit allows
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
  Server(runtime::AsioLoop& loop, const ServeOptions& options, const service::ServiceSpec& choice)
      : loop_(loop),
        options_(options),
        choice_(choice),
        listener_(loop),
        maxLinks_(options.maxLinks != 0 ? options.maxLinks
                                        : service::DefaultMaxLinks(service::RaiseDescriptorLimit(),
                                                                   DESCRIPTORS_PER_LINK)) {}

  bool Listen(const asio::ip::tcp::endpoint& endpoint, std::string* error) {
    if (!listener_.Listen(endpoint, error)) return false;
    Say("listening on " + listener_.Address() + ", service " + options_.service.front() +
        ", at most " + std::to_string(maxLinks_) + " links");
    listener_.SetMaxLinks(maxLinks_, [this] { return connections_.size(); });
    listener_.Start([this](std::unique_ptr<runtime::Channel> channel) { Open(std::move(channel)); },
                    Say, options_.once);
    return true;
  }

  void Shutdown() {
    stopping_ = true;
    listener_.Close();
    for (auto& [id, connection] : connections_) connection.service->End("the service stops");
  }

  bool Finished() const { return stopping_ && connections_.empty(); }

 private:
  struct Connection {
    std::unique_ptr<runtime::Channel> channel;
    std::unique_ptr<service::ServiceConnection> service;
  };

  void Open(std::unique_ptr<runtime::Channel> channel) {
    const std::uint64_t id = nextId_++;
    Connection connection;
    connection.channel = std::move(channel);
    const std::string name = "connection " + std::to_string(id);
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
        std::make_unique<Reporting>(service::MakeService(choice_), name, options_.verbose),
        connectionOptions);
    connection.service->OnDone([this, id, name](const std::string& reason) {
      auto found = connections_.find(id);
      if (found == connections_.end()) return;
      const auto& counters = found->second.service->engine().counters();
      Say(name + " ended: " + reason + " (" + std::to_string(counters.blocksDelivered) +
          " blocks in, " + std::to_string(counters.blocksSent) + " out of which " +
          std::to_string(counters.blocksAcked) + " acknowledged, " +
          std::to_string(counters.framesRetransmitted) + " frames sent again)");
      connections_.erase(found);
      if (options_.once) stopping_ = true;
    });
    auto& started = connections_.emplace(id, std::move(connection)).first->second;
    started.service->Start();
  }

  runtime::AsioLoop& loop_;
  const ServeOptions& options_;
  const service::ServiceSpec& choice_;
  service::TcpListener listener_;
  std::map<std::uint64_t, Connection> connections_;
  std::uint64_t nextId_ = 1;
  bool stopping_ = false;
  std::size_t maxLinks_;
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
  Server server(loop, options, choice);
  if (!server.Listen(endpoint, &error)) {
    Say(error);
    return EXIT_FAILURE_STATUS;
  }
  service::RunServer(
      loop, [&server] { server.Shutdown(); }, [&server] { return server.Finished(); });
  return EXIT_OK;
}

}  // namespace

void AddServeCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<ServeOptions>();
  auto* cmd = app.add_subcommand("serve", "Run the remote service: answer links on TCP");
  cmd->add_option("--listen", options->listen, "HOST:PORT to listen on")->capture_default_str();
  cmd->add_option("--service", options->service,
                  "echo (every block back), sink (take them), or source N (send N blocks)")
      ->expected(1, 2);
  cmd->add_option("--banner", options->banner,
                  "Modem text to send before the first frame, e.g. \"CONNECT 33600\"");
  cmd->add_option("--hangup-after", options->hangupAfter,
                  "Send NO CARRIER and close each connection after this many seconds")
      ->check(CLI::Range(std::uint64_t{1}, MAX_SECONDS));
  cmd->add_option("--silent-limit", options->silentLimit,
                  "Give up on a client silent for this many seconds")
      ->check(CLI::Range(std::uint64_t{1}, MAX_SECONDS))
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
  cmd->callback([options, &status] { status = RunServe(*options); });
}

}  // namespace t7::cli
