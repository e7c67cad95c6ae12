// t7 connect TARGET: the module on a real channel, with standard input and output bridged to
// blocks of data: each input line "TOKEN TEXT" is one block, each delivered block one output line.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/signal_set.hpp>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/capture_option.h"
#include "cli/commands.h"
#include "host/tool_entry.h"
#include "link/constants.h"
#include "runtime/asio_loop.h"
#include "runtime/channel.h"
#include "runtime/diag_log.h"
#include "runtime/host_runtime.h"
#include "runtime/host_tool.h"
#include "runtime/record_db.h"

namespace t7::cli {
namespace {

using runtime::AsioLoop;
using runtime::HostRuntime;
using runtime::HostTool;

constexpr std::size_t INPUT_CHUNK = 4096;
constexpr std::size_t INPUT_LINE_MAX = 64 * 1024;  // a longer line is refused without being kept
constexpr std::size_t BLOCK_BACKLOG = 64;          // parsed lines waiting for the module
constexpr std::size_t OUTSTANDING_MAX = 64;        // blocks accepted and not yet acknowledged
constexpr std::uint64_t STATUS_PERIOD_MS = 250;    // redraw of the terminal status line
constexpr std::uint64_t DRAIN_LIMIT_MS = 2000;     // time the last frames get to leave at exit
constexpr int EXIT_SIGNAL_BASE = 128;              // shells report death by signal N as 128 + N
constexpr std::size_t TOKEN_HEX_DIGITS = 4;
constexpr std::uint32_t TOKEN_MAX = 0xFFFF;
constexpr std::uint32_t ALL_INIT_FLAGS = 0xFFFF;
constexpr int HEX_BASE = 16;
constexpr int DECIMAL_BASE = 10;
constexpr char PRINTABLE_FIRST = ' ';
constexpr char PRINTABLE_LAST = '~';
constexpr char ESCAPE = '\\';
constexpr char CLEAR_LINE[] = "\r\x1b[K";

struct ConnectOptions {
  std::string target;
  std::string dbPath;
  std::optional<std::uint32_t> initFlags;
  std::string logPath;
  bool verbose = false;
  bool hex = false;
  std::string capturePath;
};

const char* StateName(std::uint16_t state) {
  switch (state) {
    case LINK_UP:
      return "up";
    case LINK_RETURNING:
      return "returning";
    case LINK_IN_GAME:
      return "in game";
    default:
      return "down";
  }
}

bool ParseToken(const std::string& text, std::uint16_t* token) {
  if (text.empty()) return false;
  std::uint32_t value = 0;
  const char* end = text.data() + text.size();
  const bool hexDigits =
      text.size() == TOKEN_HEX_DIGITS &&
      std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
  const int base = hexDigits ? HEX_BASE : DECIMAL_BASE;
  auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  if (ec != std::errc() || ptr != end || value > TOKEN_MAX) return false;
  *token = static_cast<std::uint16_t>(value);
  return true;
}

std::string Escape(const std::uint8_t* data, std::size_t length) {
  constexpr char DIGITS[] = "0123456789abcdef";
  constexpr unsigned NIBBLE = 4;
  constexpr unsigned NIBBLE_MASK = 0xF;
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    const char c = static_cast<char>(data[i]);
    // The backslash is escaped too, so that the output reads back without doubt.
    if (c >= PRINTABLE_FIRST && c <= PRINTABLE_LAST && c != ESCAPE) {
      out.push_back(c);
    } else {
      out += "\\x";
      out.push_back(DIGITS[data[i] >> NIBBLE]);
      out.push_back(DIGITS[data[i] & NIBBLE_MASK]);
    }
  }
  return out;
}

std::string HexText(const std::uint8_t* data, std::size_t length) {
  constexpr char DIGITS[] = "0123456789abcdef";
  constexpr unsigned NIBBLE = 4;
  constexpr unsigned NIBBLE_MASK = 0xF;
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    out.push_back(DIGITS[data[i] >> NIBBLE]);
    out.push_back(DIGITS[data[i] & NIBBLE_MASK]);
  }
  return out;
}

// Standard input's file status flags, put back at exit: the event loop makes the descriptor
// non-blocking, which the shell that shares it would otherwise inherit.
class StdinFlags {
 public:
  StdinFlags() : flags_(::fcntl(STDIN_FILENO, F_GETFL)) {}
  ~StdinFlags() {
    if (flags_ >= 0) ::fcntl(STDIN_FILENO, F_SETFL, flags_);
  }
  StdinFlags(const StdinFlags&) = delete;
  StdinFlags& operator=(const StdinFlags&) = delete;

 private:
  int flags_;
};

// Bridge: standard input to blocks, delivered blocks to standard output, link events and alerts
// to standard error.
class Bridge {
 public:
  Bridge(AsioLoop& loop, HostRuntime& runtime, HostTool& tool, const ConnectOptions& options)
      : loop_(loop), runtime_(runtime), tool_(tool), options_(options), input_(loop.Context()) {
    statusLine_ = ::isatty(STDERR_FILENO) != 0;
    runtime_.Log().SetBeforeStderr([this] { ClearStatus(); });
    tool_.OnBlock([this](std::uint16_t token, const std::uint8_t* data, std::size_t length) {
      Output(token, data, length);
    });
    tool_.OnEvent([this](std::uint32_t event) { Event(event); });
    tool_.OnAlert([this](const std::string& text) {
      fault_ = text;
      Status(text);
    });
    if (statusLine_) {
      statusTimer_ = loop_.StartTimer(STATUS_PERIOD_MS, true, [this] { DrawStatus(); });
    }
  }

  ~Bridge() {
    *alive_ = false;
    loop_.CancelTimer(statusTimer_);
    ClearStatus();
    runtime_.Log().SetBeforeStderr({});
  }

  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void StartInput() {
    const int fd = ::dup(STDIN_FILENO);
    asio::error_code ec;
    if (fd >= 0) input_.assign(fd, ec);
    // Regular files (and /dev/null) cannot be waited on; they are read directly instead.
    if (fd < 0 || ec) {
      if (fd >= 0 && ec) ::close(fd);
      directInput_ = true;
    }
    ReadMore();
  }

  void Interrupt(int signal) {
    interrupted_ = signal;
    Status("interrupted");
  }

  bool Finished() const {
    if (interrupted_ != 0 || !fault_.empty() || outputFailed_ || released_) return true;
    if (stopped_) return true;
    return inputEnded_ && backlog_.empty() && linkUp_ && tool_.Unacknowledged() == 0;
  }

  int ExitStatus() const {
    if (interrupted_ != 0) return EXIT_SIGNAL_BASE + interrupted_;
    if (!fault_.empty() || outputFailed_) return EXIT_FAILURE_STATUS;
    const bool complete = inputEnded_ && backlog_.empty() && tool_.Unacknowledged() == 0;
    return complete ? EXIT_OK : EXIT_FAILURE_STATUS;
  }

  bool LinkUp() const { return linkUp_; }

  // Lines that never got through, for the closing message.
  std::size_t Unsent() const { return backlog_.size() + tool_.Unacknowledged(); }

  void Status(const std::string& text) {
    ClearStatus();
    std::fprintf(stderr, "t7: %s\n", text.c_str());
  }

 private:
  struct Block {
    std::uint16_t token;
    std::vector<std::uint8_t> data;
  };

  void ReadMore() {
    if (inputEnded_ || reading_ || backlog_.size() >= BLOCK_BACKLOG) return;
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
    for (std::size_t i = 0; i < count; ++i) {
      const char c = static_cast<char>(buffer_[i]);
      if (c == '\n') {
        EndLine();
        continue;
      }
      if (line_.size() < INPUT_LINE_MAX) {
        line_.push_back(c);
      } else {
        lineTooLong_ = true;
      }
    }
    if (ended) {
      if (!line_.empty() || lineTooLong_) EndLine();
      inputEnded_ = true;
    }
    Pump();
    ReadMore();
  }

  void Refuse(const std::string& why) {
    Status("line " + std::to_string(lineNumber_) + ": " + why + "; line skipped");
  }

  void EndLine() {
    ++lineNumber_;
    std::string line;
    line.swap(line_);
    const bool tooLong = lineTooLong_;
    lineTooLong_ = false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() && !tooLong) return;
    const auto space = line.find(' ');
    const std::string tokenText = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    Block block{};
    if (!ParseToken(tokenText, &block.token)) {
      Refuse("bad token '" + tokenText + "': give 4 hex digits or a decimal number up to 65535");
      return;
    }
    if (options_.hex) {
      if (!runtime::ParseHexBytes(rest, &block.data)) {
        Refuse("bad hex data: give pairs of hex digits after the token");
        return;
      }
    } else {
      block.data.assign(rest.begin(), rest.end());
    }
    if (tooLong || block.data.size() > runtime::MAX_BLOCK_TEXT) {
      Refuse(std::string(tooLong ? "more than " + std::to_string(INPUT_LINE_MAX)
                                 : std::to_string(block.data.size())) +
             " bytes of data, but one block carries at most " +
             std::to_string(runtime::MAX_BLOCK_TEXT));
      return;
    }
    backlog_.push_back(std::move(block));
  }

  // Pump: hands waiting lines to the module while the link is up and not too much is open.
  void Pump() {
    while (linkUp_ && !backlog_.empty() && tool_.Unacknowledged() < OUTSTANDING_MAX) {
      const Block& block = backlog_.front();
      const std::int32_t result =
          tool_.SendBlock(block.token, block.data.data(), block.data.size(), {}, [this] {
            // Later, not inside the module's acknowledgement.
            loop_.Post([this, alive = alive_] {
              if (!*alive) return;
              Pump();
              ReadMore();
            });
          });
      if (result != SEND_ACCEPTED) {
        // The link went down meanwhile (an alert says why) or refused the block: it waits.
        return;
      }
      backlog_.pop_front();
    }
    ReadMore();
  }

  void Output(std::uint16_t token, const std::uint8_t* data, std::size_t length) {
    ClearStatus();
    const std::string text = options_.hex ? HexText(data, length) : Escape(data, length);
    if (std::printf("%04X\t%s\n", unsigned{token}, text.c_str()) < 0 || std::fflush(stdout) != 0) {
      if (!outputFailed_) Status("standard output is closed; stopping");
      outputFailed_ = true;
    }
  }

  void Event(std::uint32_t event) {
    switch (event) {
      case runtime::EVENT_LINK_UP:
        linkUp_ = true;
        Status("link up");
        loop_.Post([this, alive = alive_] {
          if (*alive) Pump();
        });
        break;
      case runtime::EVENT_LINE_RELEASED:
        linkUp_ = false;
        released_ = true;
        Status("line released by the service");
        break;
      case runtime::EVENT_LINK_RESTORED:
        linkUp_ = true;
        Status("link restored");
        loop_.Post([this, alive = alive_] {
          if (*alive) Pump();
        });
        break;
      case runtime::EVENT_LINK_STOPPED:
        linkUp_ = false;
        stopped_ = true;
        Status("link stopped");
        break;
      default:
        break;
    }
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
    const Link& link = engine->link();
    const auto& counters = runtime_.Counters();
    std::fprintf(stderr, "%slink %s | in flight %u, waiting %u | sent %llu B, received %llu B",
                 CLEAR_LINE, StateName(link.linkState), unsigned{link.inFlightQueue.count},
                 unsigned{link.pendingQueue.count},
                 static_cast<unsigned long long>(counters.bytesWritten),
                 static_cast<unsigned long long>(counters.bytesRead));
    std::fflush(stderr);
    statusShown_ = true;
  }

  AsioLoop& loop_;
  HostRuntime& runtime_;
  HostTool& tool_;
  const ConnectOptions& options_;
  asio::posix::stream_descriptor input_;
  std::array<std::uint8_t, INPUT_CHUNK> buffer_{};
  bool directInput_ = false;
  bool reading_ = false;
  bool inputEnded_ = false;
  std::string line_;
  bool lineTooLong_ = false;
  std::size_t lineNumber_ = 0;
  std::deque<Block> backlog_;
  bool linkUp_ = false;
  bool released_ = false;
  bool stopped_ = false;
  bool outputFailed_ = false;
  int interrupted_ = 0;
  std::string fault_;
  bool statusLine_ = false;
  bool statusShown_ = false;
  runtime::TimerId statusTimer_ = runtime::NO_TIMER;
  // Tasks and reads still queued on the loop when the bridge goes hold this.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

int RunConnect(const ConnectOptions& options) {
  std::string error;
  auto database = runtime::OpenRecords(options.dbPath, &error);
  if (!database) {
    std::fprintf(stderr, "t7 connect: %s\n", error.c_str());
    return EXIT_FAILURE_STATUS;
  }
  if (!database->Get(INIT_RECORD_ID, &error)) {
    if (!error.empty()) {
      std::fprintf(stderr, "t7 connect: %s\n", error.c_str());
    } else {
      std::fprintf(stderr,
                   "t7 connect: no INIT record (0x%08X) in %s; set it with: t7 db set 0x%08X "
                   "hex:BYTES\n",
                   INIT_RECORD_ID, database->Path().c_str(), INIT_RECORD_ID);
    }
    return EXIT_FAILURE_STATUS;
  }

  // Writes to a peer that has gone report an error; they must not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  StdinFlags stdinFlags;
  AsioLoop loop;
  runtime::DiagLog log(loop);
  if (!options.logPath.empty() && !log.OpenFile(options.logPath, &error)) {
    std::fprintf(stderr, "t7 connect: %s\n", error.c_str());
    return EXIT_USAGE;
  }
  log.SetStderr(options.verbose);

  std::unique_ptr<capture::CaptureFile> capture;
  if (!OpenCapture("connect", options.capturePath, capture::CaptureClock::kWall, capture)) {
    return EXIT_FAILURE_STATUS;
  }
  std::unique_ptr<runtime::Channel> channel = runtime::OpenChannel(loop, options.target, &error);
  if (!channel) {
    std::fprintf(stderr, "t7 connect: %s\n", error.c_str());
    return EXIT_FAILURE_STATUS;
  }
  channel = capture::TapIf(capture.get(), loop, std::move(channel), "module " + options.target);
  int status = EXIT_FAILURE_STATUS;
  {
    HostRuntime host(loop, database.get(), log);
    host.AttachChannel(channel.get());
    if (host.LoadModule() != TOOL_INIT_OK) {
      std::fprintf(stderr, "t7 connect: the module did not register its handlers\n");
      return EXIT_FAILURE_STATUS;
    }
    if (options.initFlags) {
      host.SendMessage(ID_SELF, MSG_CLEAR_FLAGS, {ALL_INIT_FLAGS});
      host.SendMessage(ID_SELF, MSG_SET_FLAGS, {*options.initFlags});
    }
    {
      HostTool tool(host);
      Bridge bridge(loop, host, tool, options);
      asio::signal_set signals(loop.Context(), SIGINT, SIGTERM);
      signals.async_wait([&bridge](const asio::error_code& e, int signal) {
        if (!e) bridge.Interrupt(signal);
      });
      if (tool.Start() != RESULT_DONE) {
        std::fprintf(stderr, "t7 connect: the module found no comm channel on %s\n",
                     options.target.c_str());
        host.EndModule();
        return EXIT_FAILURE_STATUS;
      }
      bridge.StartInput();
      loop.RunUntil([&bridge] { return bridge.Finished(); });
      status = bridge.ExitStatus();
      if (status != EXIT_OK && bridge.Unsent() != 0) {
        bridge.Status(std::to_string(bridge.Unsent()) + " blocks not acknowledged");
      }
      const Engine* engine = ModuleEngine();
      if (engine != nullptr && engine->link().commHandle != 0) tool.Stop();
      signals.cancel();
    }
    host.EndModule();
    // What the module wrote last (an ACK, say) gets a moment to leave.
    loop.RunUntil([&channel] { return !channel->IsOpen() || channel->BytesWaiting() == 0; },
                  DRAIN_LIMIT_MS);
    if (options.verbose) std::fprintf(stderr, "%s", host.Counters().Summary().c_str());
  }
  channel->Close();
  return status;
}

}  // namespace

void AddConnectCommand(CLI::App& app, int& status) {
  auto options = std::make_shared<ConnectOptions>();
  auto* cmd = app.add_subcommand(
      "connect", "Open a link to a service and bridge standard input and output to it");
  cmd->add_option("TARGET", options->target,
                  "tcp:HOST:PORT, serial:DEVICE[:BAUD] (default 57600) or exec:COMMAND")
      ->required();
  cmd->add_option("--db", options->dbPath,
                  "Database file (default $XDG_DATA_HOME/t7/t7.db or ~/.local/share/t7/t7.db)");
  cmd->add_option("--init-flags", options->initFlags, "Flags word of the INIT frame (0 to 65535)")
      ->check(CLI::Range(0u, ALL_INIT_FLAGS));
  cmd->add_option("--log", options->logPath, "Append the diagnostic log to this file");
  cmd->add_flag("-v,--verbose", options->verbose,
                "Diagnostic log to standard error, counters at exit");
  cmd->add_flag("--hex", options->hex, "Read and write the data of each block as hex");
  AddCaptureOption(*cmd, options->capturePath, "the frames of the link");
  cmd->callback([options, &status] { status = RunConnect(*options); });
}

}  // namespace t7::cli
