// t7 connect TARGET: the module on a real channel, with standard input and output bridged to
// blocks of data: each input line "TOKEN DATA" is one block, each delivered block one output line
// (or, with --raw, bytes in and bytes out).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <asio/write.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/block_text.h"
#include "cli/capture_option.h"
#include "cli/commands.h"
#include "cli/data_hold.h"
#include "cli/json_report.h"
#include "cli/output_check.h"
#include "cli/verb_voice.h"
#include "link/constants.h"
#include "link/vocabulary.h"
#include "module/tool_entry.h"
#include "runtime/asio_loop.h"
#include "runtime/channel.h"
#include "runtime/diag_log.h"
#include "runtime/host_runtime.h"
#include "runtime/host_tool.h"
#include "runtime/init_record.h"
#include "runtime/module_session.h"
#include "runtime/record_db.h"
#include "runtime/send_pacer.h"
#include "text/hex.h"
#include "text/plural.h"

namespace t7::cli {
namespace {

using runtime::AsioLoop;
using runtime::HostRuntime;
using runtime::HostTool;
using runtime::SendPacer;

constexpr std::size_t INPUT_CHUNK = 4096;
constexpr std::size_t TOKEN_SHOWN_MAX = 40;        // of a refused token, in its message
constexpr std::size_t INPUT_LINE_MAX = 64 * 1024;  // a longer line is refused without being kept
constexpr std::size_t BLOCK_BACKLOG = 64;          // blocks read ahead of the module
// Output waiting for a reader beyond this holds the service's blocks back (the link still
// answered); below the half of it they are taken again.
constexpr std::size_t OUTPUT_HOLD_BYTES = 64 * 1024;
constexpr std::size_t OUTPUT_RESUME_BYTES = OUTPUT_HOLD_BYTES / 2;
constexpr std::uint64_t STATUS_PERIOD_MS = 250;  // redraw of the status line, link checks
constexpr std::uint64_t DRAIN_LIMIT_MS = 2000;   // time the last frames get to leave at exit
constexpr double DEFAULT_LINGER_S = 2;
constexpr double MAX_SECONDS = 24 * 60 * 60;
constexpr double MS_PER_SECOND = 1000;
constexpr std::uint64_t INIT_SENT_AGAIN = 2;  // the INIT went out again: the service is silent
constexpr char CLEAR_LINE[] = "\r\x1b[K";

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

struct ConnectOptions {
  std::string target;
  std::string dbPath;
  std::optional<std::uint32_t> initFlags;
  std::string logPath;
  bool verbose = false;
  bool hex = false;
  bool raw = false;
  std::uint16_t token = 1;
  double lingerSeconds = DEFAULT_LINGER_S;
  std::optional<double> connectTimeout;
  bool json = false;
  double intervalSeconds = 0;
  std::string capturePath;
};

// StateName: the link's state in the status line; a state without a name shows as down.
const char* StateName(std::uint16_t state) {
  const Term* term = LinkStateTerm(state);
  return (term != nullptr ? term : LinkStateTerm(LINK_DOWN))->text;
}

std::uint64_t Millis(double seconds) {
  return static_cast<std::uint64_t>(std::llround(seconds * MS_PER_SECOND));
}

// A standard descriptor's file status flags, put back at exit: the event loop makes it
// non-blocking, which the shell that shares it would otherwise inherit.
class DescriptorFlags {
 public:
  explicit DescriptorFlags(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {}
  ~DescriptorFlags() {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  DescriptorFlags(const DescriptorFlags&) = delete;
  DescriptorFlags& operator=(const DescriptorFlags&) = delete;

 private:
  int fd_;
  int flags_;
};

// Bridge: standard input to blocks, delivered blocks to standard output, link events and alerts
// to standard error.
class Bridge {
 public:
  Bridge(AsioLoop& loop, HostRuntime& runtime, HostTool& tool, const ConnectOptions& options)
      : loop_(loop),
        runtime_(runtime),
        tool_(tool),
        options_(options),
        pacer_(loop, tool),
        hold_(runtime),
        input_(loop.Context()),
        output_(loop.Context()),
        interval_("connect", options.intervalSeconds, options.json, stderr) {
    // The status line is for someone watching, and never over what they type.
    statusLine_ = ::isatty(STDERR_FILENO) != 0 && ::isatty(STDIN_FILENO) == 0;
    startedAt_ = loop_.Now();
    runtime_.Log().SetBeforeStderr([this] { ClearStatus(); });
    tool_.OnBlock([this](std::uint16_t token, const std::uint8_t* data, std::size_t length) {
      Output(token, data, length);
    });
    tool_.OnEvent([this](std::uint32_t event) { Event(event); });
    tool_.OnAlert([this](const std::string& text) {
      fault_ = text;
      Status(text);
      if (hold_.On()) {
        Status("standard output had not been read for " +
               FormatSeconds(static_cast<double>(loop_.Now() - heldSince_) / MS_PER_SECOND) +
               " s; the service's blocks were held back meanwhile");
      }
      // A write refused because the channel had ended: its end is the cause.
      const runtime::Channel* channel = runtime_.AttachedChannel();
      if (channel != nullptr && channel->Ended() && channel->EndText() != text) {
        Status(channel->Name() + " ended: " + channel->EndText());
      }
    });
    pacer_.OnProgress([this] { ReadMore(); });
    watchTimer_ = loop_.StartTimer(STATUS_PERIOD_MS, true, [this] { Watch(); });
    if (interval_.PeriodMs() != 0) {
      intervalTimer_ = loop_.StartTimer(interval_.PeriodMs(), true, [this] {
        ClearStatus();
        interval_.Print(loop_.Now() - startedAt_, Totals());
      });
    }
  }

  ~Bridge() {
    *alive_ = false;
    loop_.CancelTimer(watchTimer_);
    loop_.CancelTimer(intervalTimer_);
    ClearStatus();
    runtime_.Log().SetBeforeStderr({});
  }

  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // StartOutput: delivered blocks are written as the reader takes them; a regular file (or
  // /dev/null), which cannot be waited on, is written directly, and so is a terminal, where the
  // status line and the output take turns.
  void StartOutput() {
    if (::isatty(STDOUT_FILENO) != 0) {
      directOutput_ = true;
      return;
    }
    directOutput_ = !WaitOn(STDOUT_FILENO, output_);
  }

  // OutputDone: nothing waits for standard output (or it cannot take more).
  bool OutputDone() const {
    return directOutput_ || outputFailed_ || interrupted_ != 0 || OutputWaiting() == 0;
  }

  void StartInput() {
    // Regular files (and /dev/null) cannot be waited on; they are read directly instead.
    directInput_ = !WaitOn(STDIN_FILENO, input_);
    ReadMore();
  }

  // WaitOn: a copy of the standard descriptor in stream, for the loop to wait on; false when it
  // cannot be waited on (a regular file, /dev/null).
  static bool WaitOn(int standard, asio::posix::stream_descriptor& stream) {
    const int fd = ::dup(standard);
    if (fd < 0) return false;
    asio::error_code ec;
    stream.assign(fd, ec);
    if (ec) ::close(fd);
    return !ec;
  }

  void Interrupt(int signal) {
    interrupted_ = signal;
    Status("interrupted");
  }

  bool Finished() const {
    if (interrupted_ != 0 || !fault_.empty() || outputFailed_ || released_ || stopped_) {
      return true;
    }
    // --linger 0: done with the last acknowledgement, as soon as it comes.
    return lingerDone_ || (Complete() && linkUp_ && options_.lingerSeconds <= 0);
  }

  // Complete: every block of the input was handed over and acknowledged.
  bool Complete() const { return inputEnded_ && pacer_.Idle(); }

  int ExitStatus() const {
    if (interrupted_ != 0) return EXIT_SIGNAL_BASE + interrupted_;
    if (outputFailed_ || refused_ != 0) return EXIT_FAILURE_STATUS;
    return Complete() ? EXIT_OK : EXIT_FAILURE_STATUS;
  }

  // The closing line: what went and came, and what did not go.
  void Close(int status) {
    if (options_.json) {
      CloseJson(status);
      return;
    }
    std::string text = text::Plural(pacer_.Acknowledged(), "block", "blocks") +
                       " sent and acknowledged, " + std::to_string(received_) + " received";
    if (refused_ != 0) text += "; " + text::Plural(refused_, "line", "lines") + " refused";
    const std::uint64_t unacknowledged = pacer_.Unacknowledged();
    if (unacknowledged != 0) {
      text += "; " + text::Plural(unacknowledged, "block", "blocks") + " not acknowledged (" +
              std::to_string(pacer_.Queued()) + " never handed to the module)";
    }
    if (!inputEnded_) text += "; input not read to its end";
    if (refused_ != 0 && refused_ == textLines_ && !options_.raw) {
      text += "; for input that is not lines of text, use --raw";
    }
    Status(text);
  }

  // Status: a line for a person; under --json, standard error carries JSON alone and the
  // closing object says what these lines would.
  void Status(const std::string& text) {
    if (options_.json) return;
    ClearStatus();
    std::fprintf(stderr, "t7: %s\n", text.c_str());
  }

 private:
  // Totals: the link's figures so far, for the interval lines and the closing object.
  Tally Totals() const {
    const auto& counters = runtime_.Counters();
    Tally tally;
    tally.bytesSent = counters.bytesWritten;
    tally.bytesReceived = counters.bytesRead;
    tally.blocksSent = pacer_.Acknowledged();
    tally.blocksReceived = received_;
    tally.retransmissions = counters.retransmissions;
    for (const auto* naks : {&counters.naksSent, &counters.naksReceived}) {
      for (const auto& [reason, count] : *naks) {
        if (reason < tally.naks.size()) tally.naks[reason] += count;
      }
    }
    return tally;
  }

  void CloseJson(int status) {
    ClearStatus();
    const auto& counters = runtime_.Counters();
    auto naks = [](const std::map<std::uint8_t, std::uint64_t>& byReason) {
      NakCounts counts{};
      for (const auto& [reason, count] : byReason) {
        if (reason < counts.size()) counts[reason] = count;
      }
      return NakJson(counts);
    };
    PrintJsonLine(
        stderr, Json{{"t7", "connect"},
                     {"target", options_.target},
                     {"exit_status", status},
                     {"seconds", static_cast<double>(loop_.Now() - startedAt_) / MS_PER_SECOND},
                     {"blocks",
                      {{"acknowledged", pacer_.Acknowledged()},
                       {"received", received_},
                       {"refused_lines", refused_},
                       {"unacknowledged", pacer_.Unacknowledged()},
                       {"never_handed", pacer_.Queued()}}},
                     {"bytes", {{"written", counters.bytesWritten}, {"read", counters.bytesRead}}},
                     {"retransmissions", counters.retransmissions},
                     {"naks_sent", naks(counters.naksSent)},
                     {"naks_received", naks(counters.naksReceived)},
                     {"input_ended", inputEnded_},
                     {"fault", fault_.empty() ? Json(nullptr) : Json(fault_)},
                     {"error",
                      status == EXIT_OK || LastSaid().empty() ? Json(nullptr) : Json(LastSaid())}});
    ClosingObjectWritten();
  }

  void ReadMore() {
    if (inputEnded_ || reading_ || pacer_.Queued() >= BLOCK_BACKLOG) return;
    reading_ = true;
    if (directInput_) {
      loop_.Post([this, alive = alive_] {
        if (!*alive) return;
        ssize_t got;
        do {
          got = ::read(STDIN_FILENO, buffer_.data(), buffer_.size());
        } while (got < 0 && errno == EINTR);
        reading_ = false;
        Input(got > 0 ? static_cast<std::size_t>(got) : 0, got <= 0);
      });
      return;
    }
    input_.async_read_some(
        asio::buffer(buffer_),
        [this, alive = alive_](const asio::error_code& error, std::size_t count) {
          if (!*alive) return;
          reading_ = false;
          Input(count, static_cast<bool>(error));
        });
  }

  void Input(std::size_t count, bool ended) {
    if (options_.raw) {
      // Each read is cut into blocks as it comes: an interactive user need not fill one.
      for (std::size_t at = 0; at < count; at += runtime::MAX_BLOCK_TEXT) {
        const std::size_t length = std::min(runtime::MAX_BLOCK_TEXT, count - at);
        pacer_.Queue(options_.token, {buffer_.data() + at, buffer_.data() + at + length});
      }
    } else {
      for (std::size_t i = 0; i < count; ++i) {
        const char c = static_cast<char>(buffer_[i]);
        if (c == '\n') {
          EndLine();
        } else if (line_.size() < INPUT_LINE_MAX) {
          line_.push_back(c);
        } else if (!lineTooLong_) {
          // Refused at once: a line without end (/dev/zero) must not be read on in silence.
          lineTooLong_ = true;
          ++textLines_;
          Refuse("more than " + std::to_string(INPUT_LINE_MAX) +
                     " bytes of data, but one block carries at most " +
                     std::to_string(runtime::MAX_BLOCK_TEXT),
                 lineNumber_ + 1);
        }
      }
      if (ended && (!line_.empty() || lineTooLong_)) EndLine();
    }
    if (ended) inputEnded_ = true;
    ReadMore();
  }

  void Refuse(const std::string& why, std::uint64_t line) {
    ++refused_;
    Status("line " + std::to_string(line) + ": " + why + "; line skipped");
  }

  void EndLine() {
    ++lineNumber_;
    std::string line;
    line.swap(line_);
    const bool tooLong = lineTooLong_;
    lineTooLong_ = false;
    if (tooLong) return;  // refused as it grew too long
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) return;  // a blank line is no block
    ++textLines_;
    std::string tokenText;
    std::string rest;
    SplitLine(line, &tokenText, &rest);
    std::uint16_t token = 0;
    if (!ParseToken(tokenText, &token)) {
      Refuse("bad token '" +
                 EscapeText(reinterpret_cast<const std::uint8_t*>(tokenText.data()),
                            std::min(tokenText.size(), TOKEN_SHOWN_MAX)) +
                 "': give a decimal number up to 65535 or 0x and hex digits",
             lineNumber_);
      return;
    }
    std::vector<std::uint8_t> data;
    if (options_.hex) {
      if (text::ParseHexBytes(rest, " ", data) != text::HexParse::kOk) {
        Refuse("bad hex data: give pairs of hex digits after the token", lineNumber_);
        return;
      }
    } else {
      data = UnescapeText(rest);
    }
    if (data.size() > runtime::MAX_BLOCK_TEXT) {
      Refuse(std::to_string(data.size()) + " bytes of data, but one block carries at most " +
                 std::to_string(runtime::MAX_BLOCK_TEXT),
             lineNumber_);
      return;
    }
    pacer_.Queue(token, std::move(data));
  }

  void Output(std::uint16_t token, const std::uint8_t* data, std::size_t length) {
    ClearStatus();
    ++received_;
    lastActivity_ = loop_.Now();
    std::string text;
    if (options_.raw) {
      text.assign(reinterpret_cast<const char*>(data), length);
    } else {
      text = FormatToken(token) + "\t" +
             (options_.hex ? HexText(data, length) : EscapeText(data, length)) + "\n";
    }
    if (outputFailed_) return;
    if (directOutput_) {
      if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
          std::fflush(stdout) != 0) {
        OutputFailed(errno);
      }
      return;
    }
    outPending_ += text;
    WriteOut();
    if (!hold_.On() && OutputWaiting() > OUTPUT_HOLD_BYTES) {
      hold_.Set(true);
      heldSince_ = loop_.Now();
      runtime_.Log().Host("standard output is not being read: the service's blocks are held back");
    }
  }

  std::size_t OutputWaiting() const { return outPending_.size() + outSending_.size(); }

  // WriteOut: what waits goes out in one write; what comes meanwhile waits for the next.
  void WriteOut() {
    if (writingOut_ || outPending_.empty() || outputFailed_) return;
    writingOut_ = true;
    outSending_.swap(outPending_);
    asio::async_write(output_, asio::buffer(outSending_),
                      [this, alive = alive_](const asio::error_code& error, std::size_t) {
                        if (!*alive) return;
                        writingOut_ = false;
                        outSending_.clear();
                        if (error) {
                          OutputFailed(error.value());
                          return;
                        }
                        if (hold_.On() && OutputWaiting() <= OUTPUT_RESUME_BYTES) {
                          hold_.Set(false);
                          runtime_.Log().Host("standard output is read again: blocks are taken");
                        }
                        WriteOut();
                      });
  }

  // OutputFailed: error is an errno value.
  void OutputFailed(int error) {
    if (!outputFailed_) {
      ClearStatus();
      SayOutputError("connect", error);
    }
    outputFailed_ = true;
    outPending_.clear();
    hold_.Set(false);
  }

  void Event(std::uint32_t event) {
    switch (event) {
      case runtime::EVENT_LINK_UP:
        linkUp_ = true;
        everUp_ = true;
        Status("link up");
        pacer_.Pump();
        break;
      case runtime::EVENT_LINE_RELEASED:
        linkUp_ = false;
        released_ = true;
        Status("line released by the service");
        break;
      case runtime::EVENT_LINK_RESTORED:
        linkUp_ = true;
        Status("link restored");
        pacer_.Pump();
        break;
      case runtime::EVENT_LINK_STOPPED:
        linkUp_ = false;
        stopped_ = true;
        pacer_.LinkEnded();
        Status("link stopped");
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
        Status("the service has not answered yet; still trying" +
               std::string(options_.connectTimeout ? "" : " (give up with --connect-timeout)"));
      }
      if (options_.connectTimeout && now - startedAt_ >= Millis(*options_.connectTimeout)) {
        fault_ = "no link after " + FormatSeconds(*options_.connectTimeout) +
                 " s: " + options_.target + " did not answer; check that the service runs there";
        Status(fault_);
        return;
      }
    }
    // A DATA frame in, even one sent again, means that replies are still on their way.
    const auto data = counters.received.find(FRAME_DATA);
    const std::uint64_t dataFrames = data == counters.received.end() ? 0 : data->second.frames;
    if (dataFrames != dataFramesSeen_ || OutputWaiting() != 0 || hold_.Owed()) {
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
    if (statusLine_) DrawStatus();
  }

  static std::string FormatSeconds(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
  }

  void ClearStatus() {
    if (statusShown_) {
      std::fputs(CLEAR_LINE, stderr);
      statusShown_ = false;
    }
  }

  void DrawStatus() {
    const Engine* engine = ModuleEngine();
    if (engine == nullptr) return;
    const LinkStatus link = engine->Status();
    const auto& counters = runtime_.Counters();
    std::fprintf(stderr, "%slink %s | in flight %u, waiting %u | sent %llu B, received %llu B",
                 CLEAR_LINE, StateName(link.linkState), unsigned{link.inFlight},
                 unsigned{link.waiting}, static_cast<unsigned long long>(counters.bytesWritten),
                 static_cast<unsigned long long>(counters.bytesRead));
    std::fflush(stderr);
    statusShown_ = true;
  }

  AsioLoop& loop_;
  HostRuntime& runtime_;
  HostTool& tool_;
  const ConnectOptions& options_;
  SendPacer pacer_;
  DataHold hold_;
  asio::posix::stream_descriptor input_;
  asio::posix::stream_descriptor output_;
  bool directOutput_ = false;
  std::string outPending_;
  std::string outSending_;  // under way in the write
  bool writingOut_ = false;
  std::uint64_t heldSince_ = 0;
  std::array<std::uint8_t, INPUT_CHUNK> buffer_{};
  bool directInput_ = false;
  bool reading_ = false;
  bool inputEnded_ = false;
  std::string line_;
  bool lineTooLong_ = false;
  std::uint64_t lineNumber_ = 0;  // of standard input, for messages
  std::uint64_t textLines_ = 0;   // lines that were not blank
  std::uint64_t refused_ = 0;
  std::uint64_t received_ = 0;
  bool linkUp_ = false;
  bool everUp_ = false;
  bool released_ = false;
  bool stopped_ = false;
  bool outputFailed_ = false;
  bool toldSilent_ = false;
  bool lingering_ = false;
  bool lingerDone_ = false;
  std::uint64_t startedAt_ = 0;
  std::uint64_t lastActivity_ = 0;
  std::uint64_t dataFramesSeen_ = 0;
  int interrupted_ = 0;
  std::string fault_;
  bool statusLine_ = false;
  bool statusShown_ = false;
  runtime::TimerId watchTimer_ = runtime::NO_TIMER;
  IntervalReport interval_;
  runtime::TimerId intervalTimer_ = runtime::NO_TIMER;
  // Tasks and reads still queued on the loop when the bridge goes hold this.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

int RunConnect(const ConnectOptions& options) {
  std::string error;
  runtime::Address address;
  if (!runtime::ParseAddress(options.target, runtime::AddressRole::kConnect, &address, &error)) {
    SayAs("connect", error);
    return EXIT_USAGE;
  }
  auto database = runtime::OpenRecords(options.dbPath, &error, runtime::OpenMode::kExisting);
  if (!database) {
    SayAs("connect", error);
    return EXIT_FAILURE_STATUS;
  }
  const auto initRecord = database->Get(INIT_RECORD_ID, &error);
  if (!initRecord) {
    if (!error.empty()) {
      SayAs("connect", error);
    } else {
      char id[sizeof "0x00000000"];
      std::snprintf(id, sizeof id, "0x%08X", INIT_RECORD_ID);
      SayAs("connect", std::string("no INIT record (") + id + ") in " + database->Path() +
                           "; write the default one with: t7 db init" +
                           (options.dbPath.empty() ? "" : " --db " + options.dbPath));
    }
    return EXIT_FAILURE_STATUS;
  }
  if (initRecord->size() > INIT_RECORD_MAX) {
    SayAs("connect", "the INIT record in " + database->Path() + " is " +
                         std::to_string(initRecord->size()) + " bytes, but the module takes at " +
                         "most " + std::to_string(INIT_RECORD_MAX) +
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
    SayAs("connect", error);
    return EXIT_USAGE;
  }
  log.SetStderr(options.verbose);

  std::unique_ptr<runtime::CaptureFile> capture;
  if (!OpenCapture("connect", options.capturePath, runtime::CaptureClock::kWall, capture)) {
    return EXIT_FAILURE_STATUS;
  }
  std::unique_ptr<runtime::Channel> channel = runtime::OpenChannel(loop, address, &error);
  if (!channel) {
    SayAs("connect", error);
    return EXIT_FAILURE_STATUS;
  }
  channel = runtime::TapIf(capture.get(), loop, std::move(channel), "module " + options.target,
                           runtime::Side::kModule);
  int status = EXIT_FAILURE_STATUS;
  {
    runtime::ModuleSession session(loop, database.get(), log, *channel, options.target);
    if (!session.Open(initFlags, &error)) {
      SayAs("connect", error);
      return EXIT_FAILURE_STATUS;
    }
    {
      Bridge bridge(loop, session.Host(), session.Tool(), options);
      asio::signal_set signals(loop.Context(), SIGINT, SIGTERM);
      signals.async_wait([&bridge](const asio::error_code& e, int signal) {
        if (!e) bridge.Interrupt(signal);
      });
      if (!session.Start(&error)) {
        SayAs("connect", error);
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
