// t7 demo: the whole link end to end in one process, with nothing to set up: the module on its
// host runtime, the service, and a simulated modem line between them; a workload both ways and
// a game leave/return, a progress bar, and a summary table. Exits 1 if any block was lost,
// repeated or reordered.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/capture_option.h"
#include "cli/commands.h"
#include "cli/line_options.h"
#include "demo/demo.h"
#include "describe/describe_string.h"
#include "link/vocabulary.h"
#include "report/json_report.h"
#include "report/verb_voice.h"

namespace t7::cli {
namespace {

using demo::DemoOptions;
using demo::DemoProgress;
using demo::DemoReport;
using demo::DirectionReport;

constexpr std::uint64_t MAX_BLOCKS = 10000000;
constexpr int BAR_WIDTH = 20;
constexpr std::size_t DEFAULT_COLUMNS = 80;
constexpr std::size_t LINE_MAX_CHARS = 256;
constexpr double MS_PER_SECOND = 1000;
constexpr auto REDRAW_EVERY = std::chrono::milliseconds(100);
// Back to the first column, then the terminal's sequence that erases to the end of the line.
constexpr char CLEAR_LINE[] = "\r\x1b[K";
constexpr double PERCENT = 100.0;
constexpr double BITS_PER_BYTE = 8;
// 604800 seconds; it also bounds --interval.
constexpr std::uint64_t MAX_TIME_LIMIT_S = 7 * 24 * 60 * 60;

// The values set here are the command's defaults, and the help shows some of them through
// capture_default_str. A timeLimitSeconds of 0 means not given: the option itself accepts only 1
// and up.
struct DemoCommandOptions {
  std::uint64_t blocks = demo::DEFAULT_DEMO_BLOCKS;
  std::size_t dataBytes = service::WORKLOAD_DATA_BYTES;
  // The demo keeps its latency in nanoseconds and the option takes milliseconds, hence the
  // division.
  LineOptionValues line{
      .latencyMs = static_cast<double>(demo::DEFAULT_DEMO_LATENCY) / line::NANOS_PER_MS,
      .bitErrorRate = demo::DEFAULT_DEMO_BER};
  bool noGame = false;
  std::string service = "echo";
  bool realClock = false;
  std::string logPath;
  std::uint64_t timeLimitSeconds = 0;
  bool json = false;
  double intervalSeconds = 0;
  std::string capturePath;
};

// blocks is the number asked for, which d.sent falls short of when the run ends early: 100 asked
// and 90 sent give never_sent 10. The counts are unsigned, so each difference is held at 0 by
// std::min: 10 sent and 12 delivered give 0 lost, not a huge number. A negative bound stands for a
// line without a rate, where a share has no meaning and both shares become null.
report::Json DirectionJson(const DirectionReport& d, std::uint64_t blocks, double bound) {
  report::NakCounts naks{};
  std::copy(std::begin(d.naks), std::end(d.naks), naks.begin());
  return report::Json{
      {"sent", d.sent},
      {"acknowledged", d.acknowledged},
      {"delivered", d.delivered},
      {"lost", d.sent - std::min(d.sent, d.delivered)},
      {"never_sent", blocks - std::min(blocks, d.sent)},
      {"repeated", d.duplicates},
      {"reordered", d.reordered},
      {"retransmissions", d.framesRetransmitted},
      {"naks", report::NakJson(naks)},
      {"heartbeats", d.heartbeats},
      {"payload_bytes", d.payloadBytes},
      {"seconds", d.seconds},
      {"goodput_bits_per_second",
       d.seconds > 0 ? static_cast<double>(d.payloadBytes) * BITS_PER_BYTE / d.seconds : 0},
      {"goodput_share", bound < 0 ? report::Json(nullptr) : report::Json(d.goodputShare)},
      {"bound_share", bound < 0 ? report::Json(nullptr) : report::Json(bound)}};
}

// ProgressBar: one line on a terminal, redrawn at most every REDRAW_EVERY of wall time.
class ProgressBar {
 public:
  // Shown only when standard error is a terminal, so a redirected stream gets no control
  // sequences. The width is read once, here. A terminal that reports 0 columns keeps the default
  // of 80, and a width of 1 is turned down too, because Draw uses one column less than there are.
  explicit ProgressBar(bool wanted) : shown_(wanted && ::isatty(STDERR_FILENO) != 0) {
    winsize size{};
    if (shown_ && ::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) {
      columns_ = size.ws_col;
    }
  }

  void Draw(const DemoProgress& p) {
    if (!shown_) return;
    const auto now = std::chrono::steady_clock::now();
    // The first call draws whatever last_ holds. The pace is kept by the steady clock and not by
    // p.elapsedMs, since simulated time can run far faster than the eye can follow.
    if (drawn_ && now - last_ < REDRAW_EVERY) return;
    last_ = now;
    drawn_ = true;
    // Both directions together make the whole: with 400 blocks each way, 300 delivered up and 100
    // down are 400 of 800, a share of 0.5, which fills 10 of the 20 places.
    const double total = 2.0 * static_cast<double>(p.blocks);
    const double done = static_cast<double>(p.serviceDelivered + p.moduleDelivered);
    // A run of no blocks counts as complete, which also avoids dividing by zero.
    const double share = total > 0 ? done / total : 1.0;
    // Cut down, not rounded: a share of 0.99 gives 19.8 and fills 19 places, so the bar is full
    // only when everything has arrived.
    const int filled = static_cast<int>(share * BAR_WIDTH);
    std::string bar(static_cast<std::size_t>(filled), '#');
    // Pads the bar with dots to its fixed width, and would cut it to that width if it were longer.
    bar.resize(BAR_WIDTH, '.');
    char line[LINE_MAX_CHARS];
    std::snprintf(line, sizeof line,
                  "[%s] %3.0f%% up %llu/%llu down %llu/%llu resent %llu NAKs %llu %.1f s %s",
                  bar.c_str(), share * PERCENT, static_cast<unsigned long long>(p.serviceDelivered),
                  static_cast<unsigned long long>(p.blocks),
                  static_cast<unsigned long long>(p.moduleDelivered),
                  static_cast<unsigned long long>(p.blocks),
                  static_cast<unsigned long long>(p.retransmissions),
                  static_cast<unsigned long long>(p.naks),
                  static_cast<double>(p.elapsedMs) / MS_PER_SECOND, p.phase);
    // One line of the terminal, never wrapped: the redraw clears only its own line.
    std::string text = line;
    // The last column stays free, because writing into it can move the cursor to the next line: 80
    // columns take 79 characters.
    if (text.size() >= columns_) text.resize(columns_ - 1);
    std::fprintf(stderr, "%s%s", CLEAR_LINE, text.c_str());
    std::fflush(stderr);
  }

  // Writes nothing unless a bar was drawn. Called once the run is over, so that what is printed
  // next starts on a clean line.
  void Clear() {
    if (shown_ && drawn_) std::fputs(CLEAR_LINE, stderr);
  }

 private:
  bool shown_;
  std::size_t columns_ = DEFAULT_COLUMNS;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point last_;
};

// The name is padded to 30 characters and each value to 18. These are least widths: longer text is
// not cut but pushes the rest of its row to the right.
void Row(const char* name, const std::string& up, const std::string& down) {
  std::printf("  %-30s %18s %18s\n", name, up.c_str(), down.c_str());
}

std::string Count(std::uint64_t n) {
  return std::to_string(n);
}

// Takes a fraction, not a percentage: 0.873 gives "87.3%".
std::string Percent(double share) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", share * PERCENT);
  return text;
}

// Faults: blocks sent and never delivered, repeated, reordered; "none" when there are none.
std::string Faults(const DirectionReport& d) {
  // Held at 0 when more was delivered than sent, as in DirectionJson, so that the table and the
  // JSON object agree.
  const std::uint64_t lost = d.sent - std::min(d.sent, d.delivered);
  if (lost == 0 && d.duplicates == 0 && d.reordered == 0) return "none";
  // In the order of the row's label: "2, 0, 1" is 2 lost, none repeated and 1 reordered.
  return Count(lost) + ", " + Count(d.duplicates) + ", " + Count(d.reordered);
}

std::string Rate(const DirectionReport& d) {
  char text[32];
  // Payload only, without frame overhead: 12000 bytes in 10 seconds are 9600 bit/s. A direction
  // that took no time shows 0 instead of dividing by zero.
  const double bits =
      d.seconds > 0 ? static_cast<double>(d.payloadBytes) * BITS_PER_BYTE / d.seconds : 0;
  std::snprintf(text, sizeof text, "%.0f bit/s", bits);
  return text;
}

// The map keeps its keys sorted, so the types come out in the order of their codes.
std::string FrameCounts(const std::map<std::uint8_t, runtime::FrameTally>& tallies) {
  std::string out;
  for (const auto& [type, tally] : tallies) {
    if (!out.empty()) out += ", ";
    out += describe::FrameTypeName(type) + " " + std::to_string(tally.frames);
  }
  return out.empty() ? "none" : out;
}

// ServiceFrameCounts: by type, "other" for codes outside the vocabulary, and RETURN for
// RETURN_FRAME (known by its bytes, not its type).
std::string ServiceFrameCounts(const service::FrameTypeCounts& frames,
                               std::uint64_t returnFrames = 0) {
  std::string out;
  // Types that did not occur are left out. The separator is put in only once something stands
  // before it, so skipped types leave no stray commas.
  const auto add = [&out](const std::string& name, std::uint64_t count) {
    if (count == 0) return;
    if (!out.empty()) out += ", ";
    out += name + " " + std::to_string(count);
  };
  // Follows the order of the vocabulary table; codes it does not know are gathered in the one
  // figure below.
  for (const Term& type : FRAME_TYPES) {
    const auto code = static_cast<std::uint8_t>(type.code);
    add(describe::FrameTypeName(code), frames[code]);
  }
  add("other", frames.other());
  add("RETURN", returnFrames);
  return out.empty() ? "none" : out;
}

// options tells what was asked for and report what came of it. In each row the left column is the
// module's sending and the right one the service's.
void PrintSummary(const DemoOptions& options, const DemoReport& report) {
  const DirectionReport& up = report.toService;
  const DirectionReport& down = report.toModule;
  // The text built for the rate is a temporary that lives until the whole call ends, so its
  // c_str() is still valid while printf reads it.
  std::printf("\nt7 demo: %s, %.0f ms each way, bit error rate %g, drop bursts %g, seed %llu",
              options.line.bitsPerSecond == 0
                  ? "no rate limit"
                  : (std::to_string(options.line.bitsPerSecond) + " bit/s").c_str(),
              static_cast<double>(options.line.latency) / line::NANOS_PER_MS,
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
  Row("  lost, repeated, reordered", Faults(up), Faults(down));
  // The row appears only when a direction fell short, as after Ctrl-C. The direction that did send
  // everything then shows 0.
  if (up.sent < options.blocks || down.sent < options.blocks) {
    Row("  never sent", Count(options.blocks - std::min(options.blocks, up.sent)),
        Count(options.blocks - std::min(options.blocks, down.sent)));
  }
  Row("frames retransmitted", Count(up.framesRetransmitted), Count(down.framesRetransmitted));
  // The reason's code is used as an index unchecked, so each code in NAK_REASONS must lie within
  // the naks arrays.
  for (const Term& reason : NAK_REASONS) {
    Row(("NAKs: " + std::string(reason.text)).c_str(), Count(up.naks[reason.code]),
        Count(down.naks[reason.code]));
  }
  Row("heartbeats sent", Count(up.heartbeats), Count(down.heartbeats));
  if (options.line.bitsPerSecond == 0) {
    // No line rate to take a share of: the rate itself.
    Row("goodput (the line has no limit)", Rate(up), Rate(down));
  } else {
    Row("goodput, share of the line rate", Percent(up.goodputShare), Percent(down.goodputShare));
    // The go-back-N model of the blocks this run sent (their size, the line's latency): an
    // estimate, not a bound; the link's NAKs resend sooner than the model's time-out.
    const std::size_t payload = options.dataBytes + TOKEN_BYTES;
    // The model needs two sizes: the payload, which is the data with its token, and the whole
    // frame on the line, which adds the overhead. Blocks are of one size both ways over the same
    // line settings, so one figure fills both columns.
    const double bound = demo::GoBackNShare(options.line, payload + FRAME_OVERHEAD, payload);
    Row("  go-back-N model (window 16)", Percent(bound), Percent(bound));
  }
  Row("bits flipped, bursts dropped",
      Count(report.lineToService.bitsFlipped) + ", " + Count(report.lineToService.dropBursts),
      Count(report.lineToModule.bitsFlipped) + ", " + Count(report.lineToModule.dropBursts));

  // The game has three outcomes here: completed, not completed, or not mentioned at all when
  // --no-game left it out.
  std::printf("\n  line time %.1f s%s\n", static_cast<double>(report.elapsedMs) / 1000.0,
              options.game ? (report.gameDone ? "; game: line released and link restored"
                                              : "; game: not completed")
                           : "");
  std::printf("  module host: sent %s; received %s; CRC failures %llu; modem text lines %llu\n",
              FrameCounts(report.host.sent).c_str(), FrameCounts(report.host.received).c_str(),
              static_cast<unsigned long long>(report.host.crcFailures),
              static_cast<unsigned long long>(report.host.modemTextLines));
  // returnFrames is passed for the received frames only; for the sent ones it keeps its default of
  // 0, so no RETURN shows there.
  std::printf("  service: sent %s; received %s; CRC failures %llu; too long %llu; timed out %llu\n",
              ServiceFrameCounts(report.service.framesOut).c_str(),
              ServiceFrameCounts(report.service.framesIn, report.service.returnFrames).c_str(),
              static_cast<unsigned long long>(report.service.crcFailures),
              static_cast<unsigned long long>(report.service.tooLong),
              static_cast<unsigned long long>(report.service.frameTimeouts));
  // What the counts are, so that they can be set beside `t7 decode --stats` of a capture.
  std::printf(
      "  (received: frames each receiver took whole with a good CRC, the decoder's \"good\" on "
      "that side; the module's RETURN_FRAME is among its GAME frames sent)\n");
  if (report.ok) {
    std::printf("\nresult: every block arrived exactly once and in order, both ways\n");
  } else {
    std::printf("\nresult: FAILED: %s\n", report.fault.c_str());
  }
}

// NothingThroughAdvice: what to change when no block got through, naming only what this run
// set: the damage raised above the demo's own, or else the line's speed and the time limit.
std::string NothingThroughAdvice(const LineOptionValues& line) {
  // Both kinds of damage give "lower --ber or --drop", and drops alone "lower --drop". With
  // neither raised the advice is "raise --bps or --time-limit".
  std::string advice;
  // Compared with the default and not with 0, because the demo has bit errors of its own that the
  // user did not ask for.
  if (line.bitErrorRate > demo::DEFAULT_DEMO_BER) advice = "lower --ber";
  if (line.dropRate > 0) advice += advice.empty() ? "lower --drop" : " or --drop";
  return advice.empty() ? "raise --bps or --time-limit" : advice;
}

// The signal that asked the run to end; set by the handler, read by the run.
volatile std::sig_atomic_t g_signal = 0;

// Does no more than store the number, since very little is allowed inside a signal handler. The
// run sees it the next time it calls options.interrupted.
extern "C" void NoteSignal(int signal) {
  g_signal = signal;
}

// Turns the command's values into the demo's options, runs the demo with either the bar or the
// interval lines, and then prints the JSON object or the table. The exit status is settled last:
// an interruption comes first, then a fault, then the outcome of the capture.
int RunDemoCommand(const DemoCommandOptions& command) {
  DemoOptions options;
  options.blocks = command.blocks;
  options.dataBytes = command.dataBytes;
  options.line = ToLineConfig(command.line);
  options.game = !command.noGame;
  // The option's check lets only "echo" and "source" through, so anything but "source" is echo.
  options.serviceKind =
      command.service == "source" ? demo::DemoService::kSource : demo::DemoService::kEcho;
  options.realClock = command.realClock;
  options.logPath = command.logPath;
  // A limit that was not given stays 0 through the multiplication, and the demo then works one out
  // from the workload.
  options.timeLimitMs = command.timeLimitSeconds * static_cast<std::uint64_t>(MS_PER_SECOND);
  // Ctrl-C: the run ends early and the summary shows what was done.
  g_signal = 0;
  // Installed only after g_signal is reset, so that a signal arriving in between is not wiped out.
  std::signal(SIGINT, NoteSignal);
  std::signal(SIGTERM, NoteSignal);
  options.interrupted = [] { return g_signal != 0; };
  std::unique_ptr<runtime::CaptureFile> capture;
  // Simulated time as it runs; on the real clock, the wall clock's time.
  const auto clock =
      command.realClock ? runtime::CaptureClock::kWall : runtime::CaptureClock::kLoop;
  if (!OpenCapture("demo", command.capturePath, clock, capture)) {
    return EXIT_FAILURE_STATUS;
  }
  // The run only borrows the file. It stays owned here, because FinishCapture needs it after the
  // run is over.
  options.capture = capture.get();

  // The bar gives way to JSON output and to interval lines, so it never draws between them.
  ProgressBar bar(!command.json && command.intervalSeconds == 0);
  report::IntervalReport interval("demo", command.intervalSeconds, command.json);
  const std::uint64_t blockBytes = options.dataBytes + TOKEN_BYTES;
  const DemoReport report = demo::RunDemo(options, [&](const DemoProgress& progress) {
    // Offered each progress report; Draw itself holds back the redraws that come too soon.
    bar.Draw(progress);
    // Asked with the line's time, so on the simulated clock the lines follow simulated seconds and
    // not the user's.
    if (!interval.Due(progress.elapsedMs)) return;
    // The demo's progress counts blocks: the module's side sends, the service's side answers.
    report::Tally tally;
    tally.blocksSent = progress.serviceDelivered;
    tally.blocksReceived = progress.moduleDelivered;
    // Worked out from the delivered blocks, not measured: data and token count, while frame
    // overhead and resent frames do not.
    tally.bytesSent = progress.serviceDelivered * blockBytes;
    tally.bytesReceived = progress.moduleDelivered * blockBytes;
    tally.retransmissions = progress.retransmissions;
    interval.Print(progress.elapsedMs, tally);
  });
  bar.Clear();
  // The run no longer polls g_signal, so the default action comes back: Ctrl-C during the summary
  // ends the process at once.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  if (command.json) {
    // -1 marks a line without a rate; DirectionJson turns it into null for both shares.
    const double bound =
        options.line.bitsPerSecond == 0
            ? -1
            : demo::GoBackNShare(options.line, blockBytes + FRAME_OVERHEAD, blockBytes);
    report::PrintJsonLine(
        stdout,
        report::Json{
            {"t7", "demo"},
            {"ok", report.ok},
            {"fault", report.ok ? report::Json(nullptr) : report::Json(report.fault)},
            {"interrupted", report.interrupted},
            {"line",
             {{"bits_per_second", options.line.bitsPerSecond},
              {"latency_ms", static_cast<double>(options.line.latency) / line::NANOS_PER_MS},
              {"bit_error_rate", options.line.bitErrorRate},
              {"drop_rate", options.line.dropRate},
              {"seed", options.line.seed}}},
            {"blocks_each_way", options.blocks},
            {"data_bytes", options.dataBytes},
            {"line_seconds", static_cast<double>(report.elapsedMs) / MS_PER_SECOND},
            {"to_service", DirectionJson(report.toService, options.blocks, bound)},
            {"to_module", DirectionJson(report.toModule, options.blocks, bound)}});
    report::ClosingObjectWritten();
  } else {
    PrintSummary(options, report);
  }
  // Standard output is buffered when it is not a terminal. Writing it out now puts the summary
  // ahead of the messages that follow.
  std::fflush(stdout);
  // Looked at before report.ok, so a run the user stopped ends with the signal's status and is not
  // reported as a faulty link.
  if (report.interrupted) return SignalExit("demo", g_signal, "the summary shows the run so far");
  if (!report.ok) {
    report::SayAs("demo", report.fault);
    // The advice is only for a line that let nothing through in either direction. A run of 0
    // blocks also delivers nothing, but there that is expected.
    if (options.blocks != 0 && report.toService.delivered == 0 && report.toModule.delivered == 0) {
      report::SayAs("demo", "no block got through either way: the line lets nothing through (" +
                                NothingThroughAdvice(command.line) + ")");
    }
  }
  // Has the last word on the exit status, since the capture is finished only here; it is given the
  // run's own result to start from.
  return FinishCapture(capture.get(), report.ok ? EXIT_OK : EXIT_FAILURE_STATUS);
}

}  // namespace

// The callback runs during parsing, after this function has returned, so it holds a share of the
// options. status is held by reference and must outlive the parsing.
void AddDemoCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<DemoCommandOptions>();
  auto* cmd = app.add_subcommand(
      "demo", "Run the link end to end over a simulated modem line, both ways, and check it");
  cmd->add_option("--blocks", options->blocks, "Blocks each way")
      ->check(WholeNumber(0, MAX_BLOCKS))
      ->capture_default_str();
  // The lower limit leaves room in each block for the digits of its index in the workload.
  cmd->add_option("--bytes", options->dataBytes, "Data bytes of each block (token not counted)")
      ->check(WholeNumber(service::WORKLOAD_INDEX_DIGITS, service::WORKLOAD_DATA_BYTES))
      ->capture_default_str();
  AddLineOptions(*cmd, options->line);
  cmd->add_flag("--no-game", options->noGame, "Leave out the game leave/return");
  cmd->add_option("--service", options->service,
                  "echo (each of the module's blocks back) or source (the module's blocks taken, "
                  "as many of the service's own sent as fast as the link takes them)")
      ->check(CLI::IsMember({"echo", "source"}))
      ->capture_default_str();
  cmd->add_flag("--real-clock", options->realClock,
                "Run on the real clock (as slow as the line) instead of simulated time");
  cmd->add_option("--log", options->logPath, "Append the module host's diagnostic log here");
  // Starts at 1, which keeps 0 free to mean that no limit was given.
  cmd->add_option("--time-limit", options->timeLimitSeconds,
                  "Give up after this many seconds of line time (default: from the workload, at "
                  "least 600)")
      ->check(WholeNumber(1, MAX_TIME_LIMIT_S));
  cmd->add_flag("--json", options->json, "The summary as one JSON object on standard output");
  // Held as a double, unlike the time limit, so it is not tied to whole seconds. Any value but 0
  // also turns the progress bar off.
  cmd->add_option("--interval", options->intervalSeconds,
                  "A line of figures every this many seconds of line time (0: none)")
      ->check(IntervalSeconds(static_cast<double>(MAX_TIME_LIMIT_S)));
  AddCaptureOption(*cmd, options->capturePath,
                   "both ends of the line (stamped with the simulated time)");
  cmd->callback([options, &status] { status = RunDemoCommand(*options); });
}

}  // namespace t7::cli
