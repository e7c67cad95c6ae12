// t7 demo: the whole link end to end in one process, with nothing to set up: the module on its
// host runtime, the service, and a simulated modem line between them; a workload both ways and
// a game leave/return, a progress bar, and a summary table. Exits 1 if any block was lost,
// repeated or reordered.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/capture_option.h"
#include "cli/commands.h"
#include "cli/line_options.h"
#include "service/demo.h"

namespace t7::cli {
namespace {

using service::DemoOptions;
using service::DemoProgress;
using service::DemoReport;
using service::DirectionReport;

constexpr std::uint64_t MAX_BLOCKS = 10000000;
constexpr int BAR_WIDTH = 30;
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(100);
constexpr char CLEAR_LINE[] = "\r\x1b[K";
constexpr double PERCENT = 100.0;
constexpr std::size_t FRAME_BYTES = MAX_DATA_PAYLOAD + FRAME_OVERHEAD;

struct DemoCommandOptions {
  std::uint64_t blocks = service::DEFAULT_DEMO_BLOCKS;
  std::size_t dataBytes = service::WORKLOAD_DATA_BYTES;
  LineOptionValues line{
      .latencyMs = static_cast<double>(service::DEFAULT_DEMO_LATENCY) / service::NANOS_PER_MS,
      .bitErrorRate = service::DEFAULT_DEMO_BER};
  bool noGame = false;
  bool realClock = false;
  std::string logPath;
  std::string capturePath;
};

// ProgressBar: one line on a terminal, redrawn at most every REDRAW_EVERY of wall time.
class ProgressBar {
 public:
  ProgressBar() : shown_(::isatty(STDERR_FILENO) != 0) {}

  void Draw(const DemoProgress& p) {
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    if (drawn_ && now - last_ < REDRAW_EVERY) return;
    last_ = now;
    drawn_ = true;
    const double total = 2.0 * static_cast<double>(p.blocks);
    const double done = static_cast<double>(p.serviceDelivered + p.moduleDelivered);
    const double share = total > 0 ? done / total : 1.0;
    const int filled = static_cast<int>(share * BAR_WIDTH);
    std::string bar(static_cast<std::size_t>(filled), '#');
    bar.resize(BAR_WIDTH, '.');
    std::fprintf(
        stderr,
        "%s[%s] %3.0f%%  to service %llu/%llu acked %llu  to module %llu/%llu acked "
        "%llu  retransmitted %llu  NAKs %llu  %.1f s %s",
        CLEAR_LINE, bar.c_str(), share * PERCENT,
        static_cast<unsigned long long>(p.serviceDelivered),
        static_cast<unsigned long long>(p.blocks), static_cast<unsigned long long>(p.moduleAcked),
        static_cast<unsigned long long>(p.moduleDelivered),
        static_cast<unsigned long long>(p.blocks), static_cast<unsigned long long>(p.serviceAcked),
        static_cast<unsigned long long>(p.retransmissions), static_cast<unsigned long long>(p.naks),
        static_cast<double>(p.elapsedMs) / 1000.0, p.phase);
    std::fflush(stderr);
  }

  void Clear() {
    if (shown_ && drawn_) std::fputs(CLEAR_LINE, stderr);
  }

 private:
  bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_;
};

void Row(const char* name, const std::string& up, const std::string& down) {
  std::printf("  %-30s %18s %18s\n", name, up.c_str(), down.c_str());
}

std::string Count(std::uint64_t n) {
  return std::to_string(n);
}

std::string Percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", share * PERCENT);
  return text;
}

std::string FrameCounts(const std::map<std::uint8_t, runtime::FrameTally>& tallies) {
  std::string out;
  for (const auto& [type, tally] : tallies) {
    if (!out.empty()) out += ", ";
    out += runtime::FrameTypeName(type) + " " + std::to_string(tally.frames);
  }
  return out.empty() ? "none" : out;
}

std::string ServiceFrameCounts(const std::array<std::uint64_t, service::TYPE_CODES>& frames) {
  std::string out;
  for (std::size_t type = 0; type < frames.size(); ++type) {
    if (frames[type] == 0) continue;
    if (!out.empty()) out += ", ";
    out += runtime::FrameTypeName(static_cast<std::uint8_t>(type)) + " " +
           std::to_string(frames[type]);
  }
  return out.empty() ? "none" : out;
}

void PrintSummary(const DemoOptions& options, const DemoReport& report) {
  const DirectionReport& up = report.toService;
  const DirectionReport& down = report.toModule;
  std::printf("\nt7 demo: %u bit/s, %.0f ms each way, bit error rate %g, drop bursts %g, seed %llu",
              options.line.bitsPerSecond,
              static_cast<double>(options.line.latency) / service::NANOS_PER_MS,
              options.line.bitErrorRate, options.line.dropRate,
              static_cast<unsigned long long>(options.line.seed));
  std::printf("; %llu blocks of %zu bytes each way%s%s\n\n",
              static_cast<unsigned long long>(options.blocks), options.dataBytes,
              options.game ? ", one game leave/return" : "",
              options.realClock ? ", real clock" : ", simulated clock");
  Row("", "module -> service", "service -> module");
  Row("blocks sent", Count(up.sent), Count(down.sent));
  Row("blocks acknowledged", Count(up.acknowledged), Count(down.acknowledged));
  Row("blocks delivered", Count(up.delivered), Count(down.delivered));
  Row("  lost, repeated, reordered",
      up.fault.empty() ? "none"
                       : Count(options.blocks - up.delivered) + ", " + Count(up.duplicates) + ", " +
                             Count(up.reordered),
      down.fault.empty() ? "none"
                         : Count(options.blocks - down.delivered) + ", " + Count(down.duplicates) +
                               ", " + Count(down.reordered));
  Row("frames retransmitted", Count(up.framesRetransmitted), Count(down.framesRetransmitted));
  Row("NAKs: bad CRC", Count(up.naks[NAK_BAD_CRC]), Count(down.naks[NAK_BAD_CRC]));
  Row("NAKs: out of sequence", Count(up.naks[NAK_OUT_OF_SEQUENCE]),
      Count(down.naks[NAK_OUT_OF_SEQUENCE]));
  Row("NAKs: too long", Count(up.naks[NAK_TOO_LONG]), Count(down.naks[NAK_TOO_LONG]));
  Row("NAKs: frame timeout", Count(up.naks[NAK_FRAME_TIMEOUT]),
      Count(down.naks[NAK_FRAME_TIMEOUT]));
  Row("heartbeats sent", Count(up.heartbeats), Count(down.heartbeats));
  Row("goodput, share of the line rate", Percent(up.goodputShare), Percent(down.goodputShare));
  const double bound = service::GoBackNShare(options.line, FRAME_BYTES, MAX_DATA_PAYLOAD);
  Row("  go-back-N bound (window 16)", Percent(bound), Percent(bound));
  Row("bits flipped, bursts dropped",
      Count(report.lineToService.bitsFlipped) + ", " + Count(report.lineToService.dropBursts),
      Count(report.lineToModule.bitsFlipped) + ", " + Count(report.lineToModule.dropBursts));

  std::printf("\n  line time %.1f s%s\n", static_cast<double>(report.elapsedMs) / 1000.0,
              options.game ? (report.gameDone ? "; game: line released and link restored"
                                              : "; game: not completed")
                           : "");
  std::printf("  module host: sent %s; received %s; CRC failures %llu; modem text lines %llu\n",
              FrameCounts(report.host.sent).c_str(), FrameCounts(report.host.received).c_str(),
              static_cast<unsigned long long>(report.host.crcFailures),
              static_cast<unsigned long long>(report.host.modemTextLines));
  std::printf("  service: sent %s; received %s; CRC failures %llu\n",
              ServiceFrameCounts(report.service.framesOut).c_str(),
              ServiceFrameCounts(report.service.framesIn).c_str(),
              static_cast<unsigned long long>(report.service.crcFailures));
  if (report.ok) {
    std::printf("\nresult: every block arrived exactly once and in order, both ways\n");
  } else {
    std::printf("\nresult: FAILED: %s\n", report.fault.c_str());
  }
}

int RunDemoCommand(const DemoCommandOptions& command) {
  DemoOptions options;
  options.blocks = command.blocks;
  options.dataBytes = command.dataBytes;
  options.line = ToLineConfig(command.line);
  options.game = !command.noGame;
  options.realClock = command.realClock;
  options.logPath = command.logPath;
  std::unique_ptr<capture::CaptureFile> capture;
  // Simulated time as it runs; on the real clock, the wall clock's time.
  const auto clock =
      command.realClock ? capture::CaptureClock::kWall : capture::CaptureClock::kLoop;
  if (!OpenCapture("demo", command.capturePath, clock, capture)) {
    return EXIT_FAILURE_STATUS;
  }
  options.capture = capture.get();

  ProgressBar bar;
  const DemoReport report =
      service::RunDemo(options, [&bar](const DemoProgress& progress) { bar.Draw(progress); });
  bar.Clear();
  PrintSummary(options, report);
  std::fflush(stdout);
  if (!report.ok) std::fprintf(stderr, "t7 demo: %s\n", report.fault.c_str());
  return report.ok ? EXIT_OK : EXIT_FAILURE_STATUS;
}

}  // namespace

void AddDemoCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<DemoCommandOptions>();
  auto* cmd = app.add_subcommand(
      "demo", "Run the link end to end over a simulated modem line, both ways, and check it");
  cmd->add_option("--blocks", options->blocks, "Blocks each way")
      ->check(CLI::Range(std::uint64_t{0}, MAX_BLOCKS))
      ->capture_default_str();
  cmd->add_option("--bytes", options->dataBytes, "Data bytes of each block (token not counted)")
      ->check(CLI::Range(std::size_t{service::WORKLOAD_INDEX_DIGITS},
                         std::size_t{service::WORKLOAD_DATA_BYTES}))
      ->capture_default_str();
  AddLineOptions(*cmd, options->line);
  cmd->add_flag("--no-game", options->noGame, "Leave out the game leave/return");
  cmd->add_flag("--real-clock", options->realClock,
                "Run on the real clock (as slow as the line) instead of simulated time");
  cmd->add_option("--log", options->logPath, "Append the module host's diagnostic log here");
  AddCaptureOption(*cmd, options->capturePath,
                   "both ends of the line (stamped with the simulated time)");
  cmd->callback([options, &status] { status = RunDemoCommand(*options); });
}

}  // namespace t7::cli
