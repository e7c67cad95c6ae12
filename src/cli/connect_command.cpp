// t7 connect TARGET: the module on a real channel, with standard input and output bridged to
// blocks of data: each input line "TOKEN DATA" is one block, each delivered block one output line
// (or, with --raw, bytes in and bytes out).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <asio/signal_set.hpp>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "cli/capture_option.h"
#include "cli/commands.h"
#include "cli/connect_options.h"
#include "cli/connect_report.h"
#include "cli/input_blocks.h"
#include "cli/output_blocks.h"
#include "cli/standard_streams.h"
#include "cli/status_line.h"
#include "link/constants.h"
#include "report/verb_voice.h"
#include "runtime/asio_loop.h"
#include "runtime/channel.h"
#include "runtime/diag_log.h"
#include "runtime/host_runtime.h"
#include "runtime/host_tool.h"
#include "runtime/init_record.h"
#include "runtime/module_session.h"
#include "runtime/record_db.h"
#include "runtime/send_pacer.h"

namespace t7::cli {
namespace {

using runtime::AsioLoop;
using runtime::HostRuntime;
using runtime::HostTool;
using runtime::SendPacer;

constexpr std::uint64_t STATUS_PERIOD_MS = 250;  // redraw of the status line, link checks
constexpr std::uint64_t DRAIN_LIMIT_MS = 2000;   // time the last frames get to leave at exit
constexpr double MAX_SECONDS = 24 * 60 * 60;
constexpr double MS_PER_SECOND = 1000;
constexpr std::uint64_t INIT_SENT_AGAIN = 2;  // the INIT went out again: the service is silent

constexpr char FORMAT_HELP[] = R"(
Input and output, one block a line:
  TOKEN DATA     TOKEN is decimal (0 to 65535) or 0x and hex digits: 12 is twelve, 0x12 is
                 eighteen. DATA, after one space or tab, is at most 117 bytes; \xNN is the byte
                 NN and \\ a backslash. Output lines are "0xTTTT<tab>DATA" in the same escapes,
                 so they read back in as they are. With --hex, DATA is pairs of hex digits.
  Example:       printf '1 hello\n0x00ff a tab:\\x09.\n' | t7 connect tcp:127.0.0.1:5190
With --raw, standard input is carried as bytes (blocks of at most 117 bytes under --token) and
delivered blocks are written out as bytes.

At the end of input, once every block is acknowledged, t7 connect goes on printing what
arrives until nothing has come for --linger seconds, then stops the link.
Exit status: 0 every input line was sent and acknowledged; 1 a line was refused (its count is
in the closing line), a block went unacknowledged, or the link failed; 2 a wrong command line;
128+N ended by signal N.)";

std::uint64_t Millis(double seconds) {
  return static_cast<std::uint64_t>(std::llround(seconds * MS_PER_SECOND));
}

std::string FormatSeconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

// Bridge: standard input to blocks, delivered blocks to standard output, link events and alerts
// to standard error; it watches the link for the time-out of its opening and for the linger
// after the end of input, and says when the run is over and how it ended.
class Bridge {
 public:
  Bridge(AsioLoop& loop, HostRuntime& runtime, HostTool& tool, const ConnectOptions& options)
      : loop_(loop),
        runtime_(runtime),
        options_(options),
        startedAt_(loop.Now()),
        status_(options.json),
        pacer_(loop, tool),
        output_(loop, runtime, options, status_),
        input_(loop, pacer_, options, status_),
        report_(loop, runtime, options, pacer_, input_, output_, status_, startedAt_) {
    runtime_.Log().SetBeforeStderr([this] { status_.Clear(); });
    tool.OnBlock([this](std::uint16_t token, const std::uint8_t* data, std::size_t length) {
      lastActivity_ = loop_.Now();
      output_.Deliver(token, data, length);
    });
    tool.OnEvent([this](std::uint32_t event) { Event(event); });
    tool.OnAlert([this](const std::string& text) { Alert(text); });
    pacer_.OnProgress([this] { input_.ReadMore(); });
    watchTimer_ = loop_.StartTimer(STATUS_PERIOD_MS, true, [this] { Watch(); });
    report_.StartIntervals();
  }

  ~Bridge() {
    loop_.CancelTimer(watchTimer_);
    status_.Clear();
    runtime_.Log().SetBeforeStderr({});
  }

  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void StartOutput() { output_.Start(); }
  void StartInput() { input_.Start(); }

  // OutputDone: nothing waits for standard output (or it cannot take more, or the user asked
  // to end).
  bool OutputDone() const { return interrupted_ != 0 || output_.Done(); }

  void Interrupt(int signal) {
    interrupted_ = signal;
    status_.Say("interrupted");
  }

  bool Finished() const {
    if (interrupted_ != 0 || !fault_.empty() || output_.Failed() || released_ || stopped_) {
      return true;
    }
    // --linger 0: done with the last acknowledgement, as soon as it comes.
    return lingerDone_ || (Complete() && linkUp_ && options_.lingerSeconds <= 0);
  }

  int ExitStatus() const {
    if (interrupted_ != 0) return EXIT_SIGNAL_BASE + interrupted_;
    if (output_.Failed() || input_.Refused() != 0) return EXIT_FAILURE_STATUS;
    return Complete() ? EXIT_OK : EXIT_FAILURE_STATUS;
  }

  // Close: the closing report: what went and came, and what did not go.
  void Close(int status) { report_.Close(status, fault_); }

 private:
  // Complete: every block of the input was handed over and acknowledged.
  bool Complete() const { return input_.Ended() && pacer_.Idle(); }

  void Alert(const std::string& text) {
    fault_ = text;
    status_.Say(text);
    if (output_.Held()) {
      status_.Say(
          "standard output had not been read for " +
          FormatSeconds(static_cast<double>(loop_.Now() - output_.HeldSince()) / MS_PER_SECOND) +
          " s; the service's blocks were held back meanwhile");
    }
    // A write refused because the channel had ended: its end is the cause.
    const runtime::Channel* channel = runtime_.AttachedChannel();
    if (channel != nullptr && channel->Ended() && channel->EndText() != text) {
      status_.Say(channel->Name() + " ended: " + channel->EndText());
    }
  }

  void Event(std::uint32_t event) {
    switch (event) {
      case runtime::EVENT_LINK_UP:
        linkUp_ = true;
        everUp_ = true;
        status_.Say("link up");
        pacer_.Pump();
        break;
      case runtime::EVENT_LINE_RELEASED:
        linkUp_ = false;
        released_ = true;
        status_.Say("line released by the service");
        break;
      case runtime::EVENT_LINK_RESTORED:
        linkUp_ = true;
        status_.Say("link restored");
        pacer_.Pump();
        break;
      case runtime::EVENT_LINK_STOPPED:
        linkUp_ = false;
        stopped_ = true;
        pacer_.LinkEnded();
        status_.Say("link stopped");
        break;
      default:
        break;
    }
  }

  // Watch: the periodic look at the link: the time-out of the opening, the linger after the
  // end of input, the status line.
  void Watch() {
    const std::uint64_t now = loop_.Now();
    const auto& counters = runtime_.Counters();
    if (!everUp_) {
      const auto init = counters.sent.find(FRAME_INIT);
      if (!toldSilent_ && init != counters.sent.end() && init->second.frames >= INIT_SENT_AGAIN) {
        toldSilent_ = true;
        status_.Say(
            "the service has not answered yet; still trying" +
            std::string(options_.connectTimeout ? "" : " (give up with --connect-timeout)"));
      }
      if (options_.connectTimeout && now - startedAt_ >= Millis(*options_.connectTimeout)) {
        fault_ = "no link after " + FormatSeconds(*options_.connectTimeout) +
                 " s: " + options_.target + " did not answer; check that the service runs there";
        status_.Say(fault_);
        return;
      }
    }
    // A DATA frame in, even one sent again, means that replies are still on their way.
    const auto data = counters.received.find(FRAME_DATA);
    const std::uint64_t dataFrames = data == counters.received.end() ? 0 : data->second.frames;
    if (dataFrames != dataFramesSeen_ || output_.Behind()) {
      dataFramesSeen_ = dataFrames;
      // What waits for the reader, or was held back at the service, keeps the linger going.
      lastActivity_ = now;
    }
    if (Complete() && linkUp_ && !lingerDone_) {
      if (!lingering_) {
        lingering_ = true;
        lastActivity_ = std::max(lastActivity_, now);
      }
      lingerDone_ = now - lastActivity_ >= Millis(options_.lingerSeconds);
    }
    status_.Redraw(counters);
  }

  AsioLoop& loop_;
  HostRuntime& runtime_;
  const ConnectOptions& options_;
  std::uint64_t startedAt_;
  StatusLine status_;
  SendPacer pacer_;
  OutputBlocks output_;
  InputBlocks input_;
  ConnectReport report_;
  bool linkUp_ = false;
  bool everUp_ = false;
  bool released_ = false;
  bool stopped_ = false;
  bool toldSilent_ = false;
  bool lingering_ = false;
  bool lingerDone_ = false;
  std::uint64_t lastActivity_ = 0;
  std::uint64_t dataFramesSeen_ = 0;
  int interrupted_ = 0;
  std::string fault_;
  runtime::TimerId watchTimer_ = runtime::NO_TIMER;
};

int RunConnect(const ConnectOptions& options) {
  std::string error;
  runtime::Address address;
  if (!runtime::ParseAddress(options.target, runtime::AddressRole::kConnect, &address, &error)) {
    report::SayAs("connect", error);
    return EXIT_USAGE;
  }
  auto database = runtime::OpenRecords(options.dbPath, &error, runtime::OpenMode::kExisting);
  if (!database) {
    report::SayAs("connect", error);
    return EXIT_FAILURE_STATUS;
  }
  const auto initRecord = database->Get(INIT_RECORD_ID, &error);
  if (!initRecord) {
    if (!error.empty()) {
      report::SayAs("connect", error);
    } else {
      char id[sizeof "0x00000000"];
      std::snprintf(id, sizeof id, "0x%08X", INIT_RECORD_ID);
      report::SayAs("connect", std::string("no INIT record (") + id + ") in " + database->Path() +
                                   "; write the default one with: t7 db init" +
                                   (options.dbPath.empty() ? "" : " --db " + options.dbPath));
    }
    return EXIT_FAILURE_STATUS;
  }
  if (initRecord->size() > INIT_RECORD_MAX) {
    report::SayAs("connect", "the INIT record in " + database->Path() + " is " +
                                 std::to_string(initRecord->size()) +
                                 " bytes, but the module takes at " + "most " +
                                 std::to_string(INIT_RECORD_MAX) +
                                 "; write a new one with: t7 db init --force");
    return EXIT_FAILURE_STATUS;
  }
  // The module writes its flags word over the record's: the stored word is the default.
  const std::uint32_t initFlags = options.initFlags.value_or(runtime::StoredInitFlags(*initRecord));

  // Writes to a peer that has gone report an error; they must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  DescriptorFlags stdinFlags(STDIN_FILENO);
  DescriptorFlags stdoutFlags(STDOUT_FILENO);
  AsioLoop loop;
  runtime::DiagLog log(loop);
  if (!options.logPath.empty() && !log.OpenFile(options.logPath, &error)) {
    report::SayAs("connect", error);
    return EXIT_USAGE;
  }
  log.SetStderr(options.verbose);

  std::unique_ptr<runtime::CaptureFile> capture;
  if (!OpenCapture("connect", options.capturePath, runtime::CaptureClock::kWall, capture)) {
    return EXIT_FAILURE_STATUS;
  }
  std::unique_ptr<runtime::Channel> channel = runtime::OpenChannel(loop, address, &error);
  if (!channel) {
    report::SayAs("connect", error);
    return EXIT_FAILURE_STATUS;
  }
  channel = runtime::TapIf(capture.get(), loop, std::move(channel), "module " + options.target,
                           runtime::Side::kModule);
  int status = EXIT_FAILURE_STATUS;
  {
    runtime::ModuleSession session(loop, database.get(), log, *channel, options.target);
    if (!session.Open(initFlags, &error)) {
      report::SayAs("connect", error);
      return EXIT_FAILURE_STATUS;
    }
    {
      Bridge bridge(loop, session.Host(), session.Tool(), options);
      asio::signal_set signals(loop.Context(), SIGINT, SIGTERM);
      signals.async_wait([&bridge](const asio::error_code& e, int signal) {
        if (!e) bridge.Interrupt(signal);
      });
      if (!session.Start(&error)) {
        report::SayAs("connect", error);
        return EXIT_FAILURE_STATUS;
      }
      bridge.StartOutput();
      bridge.StartInput();
      loop.RunUntil([&bridge] { return bridge.Finished(); });
      // What arrived reaches the reader, however slow, before the link is stopped.
      loop.RunUntil([&bridge] { return bridge.OutputDone(); });
      status = FinishCapture(capture.get(), bridge.ExitStatus());
      session.Stop();
      bridge.Close(status);
      signals.cancel();
    }
    session.End(DRAIN_LIMIT_MS);
    if (options.verbose) std::fprintf(stderr, "%s", session.Host().Counters().Summary().c_str());
  }
  channel->Close();
  return status;
}

}  // namespace

void AddConnectCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<ConnectOptions>();
  auto* cmd = app.add_subcommand(
      "connect", "Open a link to a service and bridge standard input and output to it");
  cmd->footer(FORMAT_HELP);
  cmd->add_option(
         "TARGET", options->target,
         "Where the service is: " + runtime::AddressGrammar(runtime::AddressRole::kConnect))
      ->check(AddressCheck(runtime::AddressRole::kConnect))
      ->required();
  cmd->add_option("--db", options->dbPath,
                  "Database file (default $XDG_DATA_HOME/t7/t7.db or ~/.local/share/t7/t7.db)")
      ->envname("T7_DB");
  cmd->add_option("--init-flags", options->initFlags,
                  "Flags word of the INIT frame (0 to 65535; default: the one the record holds)")
      ->check(WholeNumber(0, runtime::ALL_INIT_FLAGS));
  cmd->add_option("--log", options->logPath, "Append the diagnostic log to this file");
  cmd->add_flag("-v,--verbose", options->verbose,
                "Diagnostic log to standard error, counters at exit");
  auto* hex = cmd->add_flag("--hex", options->hex, "Read and write the data of each block as hex");
  cmd->add_flag("--raw", options->raw,
                "Carry standard input and output as bytes, not lines (like netcat)")
      ->excludes(hex);
  cmd->add_option("--token", options->token, "Token of the blocks that --raw sends (0 to 65535)")
      ->check(WholeNumber(0, UINT16_MAX))
      ->capture_default_str();
  cmd->add_option("--linger", options->lingerSeconds,
                  "After the last acknowledgement, stop once nothing has arrived for this many "
                  "seconds (0: at once)")
      ->check(FiniteRange(0.0, MAX_SECONDS))
      ->capture_default_str();
  cmd->add_option("--connect-timeout", options->connectTimeout,
                  "Give up when the link is not up after this many seconds (default: the "
                  "module's own 120)")
      ->check(FiniteRange(0.0, MAX_SECONDS));
  cmd->add_flag("--json", options->json,
                "The closing counters (and --interval lines) as JSON objects on standard error");
  cmd->add_option("--interval", options->intervalSeconds,
                  "A line of figures every this many seconds (0: none)")
      ->check(IntervalSeconds(MAX_SECONDS));
  AddCaptureOption(*cmd, options->capturePath, "the frames of the link");
  cmd->callback([options, &status] { status = RunConnect(*options); });
}

}  // namespace t7::cli
