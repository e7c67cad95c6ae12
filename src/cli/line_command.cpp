// t7 line: a noisy modem line between any client and any service, on the real clock. Each
// accepted connection is joined to a new connection to the target through the line simulator
// (src/line/line_proxy.h). Here: the options, their checks, and the call.
#include <asio/ip/tcp.hpp>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/capture_option.h"
#include "cli/commands.h"
#include "cli/line_options.h"
#include "line/line_proxy.h"
#include "report/verb_voice.h"
#include "runtime/address.h"
#include "runtime/asio_loop.h"
#include "runtime/channel.h"
#include "runtime/tcp_listener.h"
#include "text/plural.h"

namespace t7::cli {
namespace {

constexpr double DEFAULT_LATENCY_MS = 75;

// CLI11 writes into these fields while it parses; RunLine reads them only afterwards, from the
// subcommand's callback.
struct LineOptions {
  std::string listen;
  std::string connect;
  // Only the latency departs from the shared defaults; the other line values keep those of
  // LineOptionValues.
  LineOptionValues line{.latencyMs = DEFAULT_LATENCY_MS};
  bool once = false;
  bool json = false;
  std::string capturePath;
  std::size_t maxLinks = 0;  // 0: what the descriptor limit allows
};

// DamageText: the line's damage in words, as the listening line says it.
std::string DamageText(const LineOptionValues& line) {
  // snprintf cuts the text to fit and ends it with a NUL, so an unusually long set of values
  // shortens the message and cannot overrun the array.
  char damage[160];
  // 0 bit/s is no limit, as the demo says it.
  const std::string rate = line.bitsPerSecond == 0 ? std::string("no rate limit")
                                                   : std::to_string(line.bitsPerSecond) + " bit/s";
  // With --bps 0 --drop 0.1 --drop-bytes 512 --seed 7 and the rest left alone this reads "no rate
  // limit, 75 ms each way, bit error rate 0, drop bursts 0.1 of 512 bytes, seed 7".
  std::snprintf(damage, sizeof damage,
                "%s, %.0f ms each way, bit error rate %g, drop bursts %g of %u bytes, seed %llu",
                rate.c_str(), line.latencyMs, line.bitErrorRate, line.dropRate, line.dropBytes,
                static_cast<unsigned long long>(line.seed));
  return damage;
}

void Say(const std::string& text) {
  report::SayAs("line", text);
}

// Address faults are settled first and return EXIT_USAGE; a capture file or a listening socket
// that cannot be opened returns EXIT_FAILURE_STATUS. Nothing is opened until the listen address
// has passed its checks.
int RunLine(const LineOptions& options) {
  asio::ip::tcp::endpoint endpoint;
  std::string error;
  runtime::Address address;
  if (!runtime::ParseAddress(options.listen, runtime::AddressRole::kListen, &address, &error)) {
    Say(error);
    return EXIT_USAGE;
  }
  // An address can parse for the listen role and still be of another kind, so the kind is tested
  // before host and port are used.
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
  // Declared ahead of the loop and the proxy, and so destroyed after both: the proxy gets only a
  // raw pointer to the capture. The loop stands before the proxy for the same reason, since the
  // proxy is built on a reference to it.
  std::unique_ptr<runtime::CaptureFile> capture;
  if (!OpenCapture("line", options.capturePath, runtime::CaptureClock::kWall, capture)) {
    return EXIT_FAILURE_STATUS;
  }
  runtime::AsioLoop loop;
  line::LineProxy proxy(
      loop,
      line::LineProxyOptions{options.connect, ToLineConfig(options.line), DamageText(options.line),
                             options.maxLinks, options.once, options.json},
      capture.get());
  if (!proxy.Listen(endpoint, &error)) {
    Say(error);
    return EXIT_FAILURE_STATUS;
  }
  const int signal = runtime::RunServer(
      loop, [&proxy] { proxy.Shutdown(); }, [&proxy] { return proxy.Finished(); });
  // Zero means the run ended without a signal, and only then does the exit status come from
  // FinishCapture.
  if (signal != 0) {
    return SignalExit("line", signal,
                      text::Plural(proxy.Carried(), "connection", "connections") + " carried");
  }
  return FinishCapture(capture.get(), EXIT_OK);
}

}  // namespace

void AddLineCommand(CLI::App& app, int& status) {
  // Shared because parsing starts after this function has returned: the callback's copy keeps
  // alive the fields that CLI11 holds by reference.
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
  // The check applies to values given on the command line, so 0 cannot be typed; it stays as the
  // mark of an option left out.
  cmd->add_option("--max-links", options->maxLinks,
                  "Close connections beyond this many links at once (default: what the "
                  "descriptor limit allows)")
      ->check(WholeNumber(1, SIZE_MAX));
  cmd->add_flag("--once", options->once, "Carry one connection, then exit");
  cmd->add_flag("--json", options->json,
                "One JSON object per connection as it ends, on standard output (JSON Lines)");
  AddCaptureOption(*cmd, options->capturePath,
                   "both sides of every connection, before and after the line's damage,");
  // A callback returns nothing, so the result goes out through status, which must outlive the
  // parse.
  cmd->callback([options, &status] { status = RunLine(*options); });
}

}  // namespace t7::cli
