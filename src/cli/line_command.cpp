// t7 line: a noisy modem line between any client and any service, on the real clock. Each
// accepted connection is joined to a new connection to the target through the line simulator.
#include <asio/ip/tcp.hpp>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "cli/capture_option.h"
#include "cli/commands.h"
#include "cli/line_options.h"
#include "line/line_joint.h"
#include "line/line_sim.h"
#include "report/json_report.h"
#include "report/verb_voice.h"
#include "runtime/address.h"
#include "runtime/asio_loop.h"
#include "runtime/channel.h"
#include "runtime/tcp_listener.h"
#include "text/plural.h"

namespace t7::cli {
namespace {

constexpr double DEFAULT_LATENCY_MS = 75;
constexpr std::size_t DESCRIPTORS_PER_LINK = 2;  // the client's socket and the target's

struct LineOptions {
  std::string listen;
  std::string connect;
  LineOptionValues line{.latencyMs = DEFAULT_LATENCY_MS};
  bool once = false;
  bool json = false;
  std::string capturePath;
  std::size_t maxLinks = 0;  // 0: what the descriptor limit allows
};

report::Json WayJson(const line::LineStats& stats) {
  return report::Json{{"bytes_in", stats.bytesIn},
                      {"bytes_out", stats.bytesOut},
                      {"bits_flipped", stats.bitsFlipped},
                      {"bytes_dropped", stats.bytesDropped},
                      {"drop_bursts", stats.dropBursts}};
}

void Say(const std::string& text) {
  report::SayAs("line", text);
}

class Proxy {
 public:
  Proxy(runtime::AsioLoop& loop, const LineOptions& options, runtime::CaptureFile* capture)
      : loop_(loop),
        options_(options),
        config_(ToLineConfig(options.line)),
        listener_(loop),
        capture_(capture),
        maxLinks_(options.maxLinks != 0 ? options.maxLinks
                                        : runtime::DefaultMaxLinks(runtime::RaiseDescriptorLimit(),
                                                                   DESCRIPTORS_PER_LINK)) {}

  bool Listen(const asio::ip::tcp::endpoint& endpoint, std::string* error) {
    if (!listener_.Listen(endpoint, error)) return false;
    char damage[160];
    // 0 bit/s is no limit, as the demo says it.
    const std::string rate = options_.line.bitsPerSecond == 0
                                 ? std::string("no rate limit")
                                 : std::to_string(options_.line.bitsPerSecond) + " bit/s";
    std::snprintf(damage, sizeof damage,
                  "%s, %.0f ms each way, bit error rate %g, drop bursts %g of %u bytes, seed %llu",
                  rate.c_str(), options_.line.latencyMs, options_.line.bitErrorRate,
                  options_.line.dropRate, options_.line.dropBytes,
                  static_cast<unsigned long long>(options_.line.seed));
    Say("listening on " + listener_.Address() + " for " + Target() + ": " + damage + "; at most " +
        text::Plural(maxLinks_, "link", "links"));
    listener_.SetMaxLinks(maxLinks_, [this] { return joints_.size(); });
    listener_.Start([this](std::unique_ptr<runtime::Channel> client) { Open(std::move(client)); },
                    Say, options_.once);
    return true;
  }

  void Shutdown() {
    stopping_ = true;
    listener_.Close();
    for (auto& [id, joint] : joints_) {
      // What each open connection carried, as when it ends by itself.
      Say("connection " + std::to_string(id) + " ended: the line stops; " + joint->Figures());
      joint->Stop();
    }
    joints_.clear();
  }

  bool Finished() const { return stopping_ && joints_.empty(); }
  std::uint64_t Carried() const { return nextId_ - 1; }

 private:
  std::string Target() const { return options_.connect; }

  void Open(std::unique_ptr<runtime::Channel> client) {
    const std::uint64_t id = nextId_++;
    const std::string name = "connection " + std::to_string(id);
    std::string error;
    auto target = runtime::OpenChannel(loop_, Target(), &error);
    if (!target) {
      Say(name + " from " + client->Name() + " refused: " + error);
      client->Close();
      if (options_.once) stopping_ = true;
      return;
    }
    Say(name + " from " + client->Name() + " to " + target->Name());
    // Both sides of the line: what each peer sent before the damage, and got after it.
    client = runtime::TapIf(capture_, loop_, std::move(client), name + " client side",
                            runtime::Side::kLine);
    target = runtime::TapIf(capture_, loop_, std::move(target), name + " service side",
                            runtime::Side::kLine);
    auto joint =
        std::make_unique<line::LineJoint>(loop_, config_, std::move(client), std::move(target));
    line::LineJoint* started = joint.get();
    joints_.emplace(id, std::move(joint));
    started->Start([this, id, name](const std::string& why) {
      // Later: the joint's own handlers are on the stack.
      loop_.Post([this, id, name, why] {
        auto found = joints_.find(id);
        if (found == joints_.end()) return;
        Say(name + " ended: " + why + "; " + found->second->Figures());
        if (options_.json) {
          const auto& line = found->second->line();
          report::PrintJsonLine(stdout, report::Json{{"t7", "line"},
                                                     {"connection", id},
                                                     {"reason", why},
                                                     {"to_service", WayJson(line.aToB.stats())},
                                                     {"to_client", WayJson(line.bToA.stats())}});
        }
        joints_.erase(found);
        if (options_.once) stopping_ = true;
      });
    });
  }

  runtime::AsioLoop& loop_;
  const LineOptions& options_;
  line::LineConfig config_;
  runtime::TcpListener listener_;
  std::map<std::uint64_t, std::unique_ptr<line::LineJoint>> joints_;
  std::uint64_t nextId_ = 1;
  bool stopping_ = false;
  runtime::CaptureFile* capture_;
  std::size_t maxLinks_;
};

int RunLine(const LineOptions& options) {
  asio::ip::tcp::endpoint endpoint;
  std::string error;
  runtime::Address address;
  if (!runtime::ParseAddress(options.listen, runtime::AddressRole::kListen, &address, &error)) {
    Say(error);
    return EXIT_USAGE;
  }
  if (address.kind != runtime::AddressKind::kTcpListen) {
    Say("--listen " + options.listen +
        ": the line waits for TCP clients; give tcp-listen:[HOST:]PORT");
    return EXIT_USAGE;
  }
  if (!runtime::ParseListenAddress(address.host + ":" + std::to_string(address.port), &endpoint,
                                   &error)) {
    Say(error);
    return EXIT_USAGE;
  }
  std::unique_ptr<runtime::CaptureFile> capture;
  if (!OpenCapture("line", options.capturePath, runtime::CaptureClock::kWall, capture)) {
    return EXIT_FAILURE_STATUS;
  }
  runtime::AsioLoop loop;
  Proxy proxy(loop, options, capture.get());
  if (!proxy.Listen(endpoint, &error)) {
    Say(error);
    return EXIT_FAILURE_STATUS;
  }
  const int signal = runtime::RunServer(
      loop, [&proxy] { proxy.Shutdown(); }, [&proxy] { return proxy.Finished(); });
  if (signal != 0) {
    return SignalExit("line", signal,
                      text::Plural(proxy.Carried(), "connection", "connections") + " carried");
  }
  return FinishCapture(capture.get(), EXIT_OK);
}

}  // namespace

void AddLineCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<LineOptions>();
  auto* cmd =
      app.add_subcommand("line", "A noisy modem line between a client and a service (a TCP proxy)");
  cmd->add_option("--listen", options->listen,
                  "Where clients connect: tcp-listen:[HOST:]PORT or HOST:PORT")
      ->check(AddressCheck(runtime::AddressRole::kListen))
      ->required();
  cmd->add_option("--connect", options->connect,
                  "The service: " + runtime::AddressGrammar(runtime::AddressRole::kConnect))
      ->check(AddressCheck(runtime::AddressRole::kConnect))
      ->required();
  AddLineOptions(*cmd, options->line);
  cmd->add_option("--max-links", options->maxLinks,
                  "Close connections beyond this many links at once (default: what the "
                  "descriptor limit allows)")
      ->check(WholeNumber(1, SIZE_MAX));
  cmd->add_flag("--once", options->once, "Carry one connection, then exit");
  cmd->add_flag("--json", options->json,
                "One JSON object per connection as it ends, on standard output (JSON Lines)");
  AddCaptureOption(*cmd, options->capturePath,
                   "both sides of every connection, before and after the line's damage,");
  cmd->callback([options, &status] { status = RunLine(*options); });
}

}  // namespace t7::cli
