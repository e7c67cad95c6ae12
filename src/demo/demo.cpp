// demo.cpp: the module host, the service and the line in one process, with a checked workload.
#include "demo/demo.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "line/line_channel.h"
#include "module/tool_entry.h"
#include "runtime/asio_loop.h"
#include "runtime/host_runtime.h"
#include "runtime/host_tool.h"
#include "runtime/init_record.h"
#include "runtime/module_session.h"
#include "runtime/record_db.h"
#include "server/service_connection.h"
#include "service/services.h"
#include "service/workload.h"

namespace t7::demo {

using line::BITS_PER_LINE_BYTE;
using line::DEFAULT_CHUNK_MS;
using line::LineConfig;
using line::NANOS_PER_SECOND;
using line::SimulatedLine;
using service::BlockChecker;
using service::EchoService;
using service::MakeWorkloadData;
using service::ServiceConnection;
using service::ServiceCounters;
using service::ServiceEngine;
using service::SourceService;
using service::WORKLOAD_TOKEN;

namespace {

constexpr char INIT_CLIENT[] = "t7 demo";  // the client's name in the demo's INIT record
constexpr char MEMORY_DATABASE[] = ":memory:";

// The module's side keeps at most this many blocks unacknowledged: its frames are then built
// shortly before they go out.
constexpr std::size_t MODULE_OUTSTANDING = 2 * WINDOW_SIZE;
// A block goes to the module only while its modem holds less than this unsent: the module
// builds each frame (and fixes its ack byte) when it takes the block, and its NAKs and ACKs
// queue behind what the modem holds, so a short transmit buffer keeps them fresh. At most one
// full frame waits, as on the service's side: with two, the service's blocks lost a tenth of
// their goodput at bit error rate 1e-5 when both directions carried data (the goodput bench).
constexpr std::size_t MODULE_PACE_BYTES = MAX_DATA_PAYLOAD + FRAME_OVERHEAD + 1;
constexpr std::uint64_t GAME_RETRY_MS = 10000;  // FRAME_GAME or its answer lost: leave again
constexpr std::uint64_t GAME_PLAY_MS = 2000;    // time spent "in the game"
constexpr std::uint64_t MIN_TIME_LIMIT_MS = 600000;
constexpr std::uint64_t TIME_LIMIT_FACTOR = 20;  // times the error-free transfer time
constexpr std::uint64_t MS_PER_SECOND = 1000;
constexpr std::uint64_t DRAIN_MS = 1000;  // the last frames leave before the end

enum class Phase {
  kOpening,
  kFirstHalf,
  kSettling,
  kLeaving,
  kInGame,
  kSecondHalf,
  kDraining,
  kDone
};

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::kOpening:
      return "opening";
    case Phase::kFirstHalf:
      return "sending";
    case Phase::kSettling:
      return "settling";
    case Phase::kLeaving:
      return "leaving for a game";
    case Phase::kInGame:
      return "in a game";
    case Phase::kSecondHalf:
      return "sending";
    case Phase::kDraining:
      return "draining";
    case Phase::kDone:
      return "done";
  }
  return "?";
}

// CheckingEcho: the service's echo, checking the module's blocks as they arrive.
class CheckingEcho : public EchoService {
 public:
  CheckingEcho(BlockChecker& checker, std::uint64_t& payloadBytes)
      : checker_(checker), payloadBytes_(payloadBytes) {}
  void OnBlock(ServiceEngine& engine, std::span<const std::uint8_t> payload) override {
    payloadBytes_ += payload.size();
    checker_.Check(payload.size() >= TOKEN_BYTES ? payload.subspan(TOKEN_BYTES) : payload);
    EchoService::OnBlock(engine, payload);
  }

 private:
  BlockChecker& checker_;
  std::uint64_t& payloadBytes_;
};

// CheckingSource: the service's source, checking the module's blocks as they arrive.
class CheckingSource : public SourceService {
 public:
  CheckingSource(std::uint64_t blocks, std::size_t dataBytes, BlockChecker& checker,
                 std::uint64_t& payloadBytes)
      : SourceService(blocks, dataBytes, WORKLOAD_TOKEN),
        checker_(checker),
        payloadBytes_(payloadBytes) {}
  void OnBlock(ServiceEngine&, std::span<const std::uint8_t> payload) override {
    payloadBytes_ += payload.size();
    checker_.Check(payload.size() >= TOKEN_BYTES ? payload.subspan(TOKEN_BYTES) : payload);
  }

 private:
  BlockChecker& checker_;
  std::uint64_t& payloadBytes_;
};

class DemoDriver {
 public:
  DemoDriver(const DemoOptions& options, const DemoProgressHandler& progress)
      : options_(options), progress_(progress) {}

  DemoReport Run();

 private:
  void Step();
  void Pump(std::uint64_t upTo);
  void Fail(const std::string& why);
  bool Settled() const;
  std::uint64_t Now() const { return loop_->Now(); }
  DemoProgress Snapshot() const;
  void Fill(DemoReport& report) const;
  std::unique_ptr<service::ServiceApp> MakeApp();
  // ModuleBlocks: the blocks the module sends.
  std::uint64_t ModuleBlocks() const {
    return options_.moduleSends || options_.serviceKind == DemoService::kEcho ? options_.blocks : 0;
  }
  // TapEnd: an end of the line as its side uses it: recorded when a capture is asked for.
  runtime::Channel& TapEnd(runtime::Channel& end, const char* name, runtime::Side side);

  const DemoOptions& options_;
  const DemoProgressHandler& progress_;
  std::unique_ptr<runtime::EventLoop> loop_;
  std::unique_ptr<SimulatedLine> line_;
  std::vector<std::unique_ptr<runtime::Channel>> taps_;  // of the line's ends, when capturing
  runtime::Channel* moduleEnd_ = nullptr;
  std::unique_ptr<ServiceConnection> service_;
  std::unique_ptr<runtime::ModuleSession> session_;

  Phase phase_ = Phase::kOpening;
  std::string fault_;
  bool linkUp_ = false;
  bool released_ = false;
  bool restored_ = false;
  std::uint64_t next_ = 0;  // the module's next block
  BlockChecker toService_;
  BlockChecker toModule_;
  std::uint64_t toServiceBytes_ = 0;
  std::uint64_t toModuleBytes_ = 0;
  std::uint64_t start_ = 0;
  std::uint64_t phaseSince_ = 0;
  std::uint64_t pauseStart_ = 0;
  std::uint64_t paused_ = 0;  // settling and game time, left out of the goodput
  std::uint64_t toServiceDone_ = 0;
  std::uint64_t toModuleDone_ = 0;
  bool stepPosted_ = false;
  std::uint64_t moduleAccepted_ = 0;
  std::uint64_t moduleAcked_ = 0;
};

DemoProgress DemoDriver::Snapshot() const {
  const auto& counters = session_->Host().Counters();
  const auto& service = service_->engine().counters();
  std::uint64_t naks = 0;
  for (const auto& [reason, count] : counters.naksSent) naks += count;
  for (const std::uint64_t count : service.naksSent) naks += count;
  return DemoProgress{Now() - start_,
                      options_.blocks,
                      session_->Tool().Acknowledged(),
                      toService_.delivered(),
                      service.blocksAcked,
                      toModule_.delivered(),
                      counters.retransmissions + service.framesRetransmitted,
                      naks,
                      PhaseName(phase_)};
}

runtime::Channel& DemoDriver::TapEnd(runtime::Channel& end, const char* name, runtime::Side side) {
  if (options_.capture == nullptr) return end;
  taps_.push_back(options_.capture->Tap(*loop_, end, name, side));
  return *taps_.back();
}

void DemoDriver::Fail(const std::string& why) {
  if (fault_.empty()) fault_ = why;
}

std::unique_ptr<service::ServiceApp> DemoDriver::MakeApp() {
  if (options_.serviceKind == DemoService::kSource) {
    return std::make_unique<CheckingSource>(options_.blocks, options_.dataBytes, toService_,
                                            toServiceBytes_);
  }
  return std::make_unique<CheckingEcho>(toService_, toServiceBytes_);
}

// Settled: nothing of either side is unacknowledged and every echo (or, from a source, every
// block of its own) is back.
bool DemoDriver::Settled() const {
  const std::uint64_t due = options_.serviceKind == DemoService::kSource ? options_.blocks : next_;
  return session_->Tool().Unacknowledged() == 0 && toModule_.delivered() == due &&
         toService_.delivered() == next_ && service_->engine().Quiet();
}

void DemoDriver::Pump(std::uint64_t upTo) {
  while (next_ < upTo && session_->Tool().Unacknowledged() < MODULE_OUTSTANDING) {
    if (moduleEnd_->BytesWaiting() >= MODULE_PACE_BYTES) {
      moduleEnd_->WatchWritten(MODULE_PACE_BYTES - 1);  // the line wakes the next step
      return;
    }
    const auto data = MakeWorkloadData(next_, options_.dataBytes);
    const std::int32_t result =
        session_->Tool().SendBlock(WORKLOAD_TOKEN, data.data(), data.size(), {}, [this] {
          // Later, not inside the module's call.
          if (stepPosted_) return;
          stepPosted_ = true;
          loop_->Post([this] {
            stepPosted_ = false;
            Step();
          });
        });
    if (result != SEND_ACCEPTED) return;  // the link is down; the alert says why
    ++next_;
  }
}

void DemoDriver::Step() {
  if (!fault_.empty() || phase_ == Phase::kDone) return;
  const std::uint64_t now = Now();
  const std::uint64_t sending = ModuleBlocks();
  const std::uint64_t half = options_.game ? sending / 2 : sending;
  if (toServiceDone_ == 0 && sending != 0 && toService_.delivered() == sending) {
    toServiceDone_ = now;
  }
  if (toModuleDone_ == 0 && toModule_.delivered() == options_.blocks) toModuleDone_ = now;
  switch (phase_) {
    case Phase::kOpening:
      if (!linkUp_) return;
      phase_ = Phase::kFirstHalf;
      [[fallthrough]];
    case Phase::kFirstHalf:
      Pump(half);
      if (next_ < half) return;
      if (!options_.game) {
        phase_ = Phase::kDraining;
        return;
      }
      phase_ = Phase::kSettling;
      pauseStart_ = now;
      return;
    case Phase::kSettling:
      // The game leaves only with nothing in flight either way: the module forgets its frames.
      if (!Settled()) return;
      session_->Host().SendMessage(ID_SELF, MSG_ENTER_GAME);
      phase_ = Phase::kLeaving;
      phaseSince_ = now;
      return;
    case Phase::kLeaving:
      if (released_) {
        phase_ = Phase::kInGame;
        phaseSince_ = now;
      } else if (now - phaseSince_ >= GAME_RETRY_MS) {
        session_->Host().SendMessage(ID_SELF, MSG_ENTER_GAME);
        phaseSince_ = now;
      }
      return;
    case Phase::kInGame: {
      if (now - phaseSince_ < GAME_PLAY_MS) return;
      const std::int32_t resumed = session_->Host().SendMessage(ID_SELF, MSG_RESUME);
      if (resumed != RESULT_DONE) {
        Fail("the module could not take the line back after the game (result " +
             std::to_string(resumed) + ")");
        return;
      }
      paused_ += now - pauseStart_;
      // Data goes out at once: the module accepts it while it returns, and writing it starts
      // the probes that repeat RETURN_FRAME should the service's answer be lost.
      phase_ = Phase::kSecondHalf;
      [[fallthrough]];
    }
    case Phase::kSecondHalf:
      Pump(sending);
      if (next_ == sending) phase_ = Phase::kDraining;
      return;
    case Phase::kDraining:
      if (!Settled() || (options_.game && !restored_)) return;
      phase_ = Phase::kDone;
      return;
    case Phase::kDone:
      return;
  }
}

DemoReport DemoDriver::Run() {
  DemoReport report;
  if (options_.realClock) {
    loop_ = std::make_unique<runtime::AsioLoop>();
  } else {
    loop_ = std::make_unique<runtime::SimulatedLoop>();
  }
  runtime::DiagLog log(*loop_);
  std::string error;
  if (!options_.logPath.empty() && !log.OpenFile(options_.logPath, &error)) {
    report.fault = error;
    return report;
  }
  auto database = runtime::RecordDatabase::Open(MEMORY_DATABASE, &error);
  if (!database || !database->Set(INIT_RECORD_ID, DemoInitRecord(), &error)) {
    report.fault = "cannot set up the demo's database: " + error;
    return report;
  }

  toService_.SetExpected(ModuleBlocks());
  toModule_.SetExpected(options_.blocks);
  line_ = std::make_unique<SimulatedLine>(
      *loop_, options_.line, options_.chunkMs != 0 ? options_.chunkMs : DEFAULT_CHUNK_MS);
  moduleEnd_ = &TapEnd(line_->clientEnd(), "module", runtime::Side::kModule);
  moduleEnd_->SetWrittenHandler([this] { Step(); });
  service_ = std::make_unique<ServiceConnection>(
      *loop_, TapEnd(line_->serviceEnd(), "service", runtime::Side::kService), options_.service,
      MakeApp());
  service_->OnDone([this](const std::string& reason) {
    if (phase_ != Phase::kDone) Fail("the service ended the connection: " + reason);
  });
  service_->Start();

  session_ = std::make_unique<runtime::ModuleSession>(*loop_, database.get(), log, *moduleEnd_);
  // No flags are given: the module's own go into its INIT frame.
  if (!session_->Open(std::nullopt, &error)) {
    report.fault = error;
    return report;
  }
  runtime::HostTool& tool = session_->Tool();
  tool.OnBlock([this](std::uint16_t, const std::uint8_t* data, std::size_t length) {
    toModuleBytes_ += length + TOKEN_BYTES;
    toModule_.Check({data, length});
  });
  tool.OnEvent([this](std::uint32_t event) {
    switch (event) {
      case runtime::EVENT_LINK_UP:
        linkUp_ = true;
        break;
      case runtime::EVENT_LINE_RELEASED:
        released_ = true;
        break;
      case runtime::EVENT_LINK_RESTORED:
        restored_ = true;
        break;
      case runtime::EVENT_LINK_STOPPED:
        if (phase_ != Phase::kDone) Fail("the link stopped");
        break;
      default:
        break;
    }
    loop_->Post([this] { Step(); });
  });
  tool.OnAlert([this](const std::string& text) { Fail(text); });

  start_ = Now();
  const runtime::TimerId ticker = loop_->StartTimer(DEMO_PROGRESS_MS, true, [this] {
    Step();
    if (progress_) progress_(Snapshot());
  });
  if (!session_->Start(&error)) Fail(error);

  std::uint64_t limit = options_.timeLimitMs;
  if (limit == 0) {
    const double lineRate = options_.line.bitsPerSecond / static_cast<double>(BITS_PER_LINE_BYTE);
    const double ideal =
        options_.line.bitsPerSecond == 0
            ? 0
            : static_cast<double>(options_.blocks) *
                  static_cast<double>(options_.dataBytes + TOKEN_BYTES + FRAME_OVERHEAD) / lineRate;
    limit = std::max(
        MIN_TIME_LIMIT_MS,
        static_cast<std::uint64_t>(ideal * static_cast<double>(MS_PER_SECOND)) * TIME_LIMIT_FACTOR);
  }
  const auto interrupted = [this] { return options_.interrupted && options_.interrupted(); };
  const bool finished = loop_->RunUntil(
      [&] { return !fault_.empty() || phase_ == Phase::kDone || interrupted(); }, limit);
  if (phase_ != Phase::kDone && fault_.empty() && interrupted()) {
    report.interrupted = true;
    Fail("interrupted while " + std::string(PhaseName(phase_)));
  } else if (!finished && phase_ == Phase::kOpening) {
    Fail("the link never came up in " + std::to_string(limit / MS_PER_SECOND) +
         " s: the line lets nothing through");
  } else if (!finished) {
    Fail("the line is too noisy to finish in " + std::to_string(limit / MS_PER_SECOND) + " s (" +
         std::string(PhaseName(phase_)) + "); raise --time-limit");
  }
  report.elapsedMs = Now() - start_;
  loop_->CancelTimer(ticker);
  moduleEnd_->StopWatchingWritten();
  if (progress_) progress_(Snapshot());

  // The last acknowledgements get a moment on the line, then the module stops and unloads.
  loop_->RunUntil([] { return false; }, DRAIN_MS);
  session_->Stop();
  moduleAccepted_ = tool.Accepted();
  moduleAcked_ = tool.Acknowledged();
  session_->End(runtime::NO_DRAIN);
  report.liveBlocks = session_->Host().Allocator().LiveCount();
  Fill(report);
  service_.reset();
  session_.reset();
  taps_.clear();
  line_.reset();
  return report;
}

void DemoDriver::Fill(DemoReport& report) const {
  const auto& counters = session_->Host().Counters();
  const ServiceCounters& service = service_->engine().counters();
  report.host = counters;
  report.service = service;
  report.lineToService = line_->simulator().aToB.stats();
  report.lineToModule = line_->simulator().bToA.stats();
  report.lineBytesPerSecond = options_.line.bitsPerSecond / static_cast<double>(BITS_PER_LINE_BYTE);
  report.gameDone = released_ && restored_;

  auto direction = [&](DirectionReport& d, const BlockChecker& checker, std::uint64_t bytes,
                       std::uint64_t doneAt) {
    d.delivered = checker.delivered();
    d.duplicates = checker.duplicates();
    d.reordered = checker.reordered();
    d.damaged = checker.damaged();
    d.fault = checker.Describe();
    d.payloadBytes = bytes;
    const std::uint64_t end = doneAt != 0 ? doneAt : start_ + report.elapsedMs;
    d.seconds = static_cast<double>(end - start_ - std::min(paused_, end - start_)) / MS_PER_SECOND;
    if (d.seconds > 0 && report.lineBytesPerSecond > 0) {
      d.goodputShare = static_cast<double>(bytes) / d.seconds / report.lineBytesPerSecond;
    }
  };
  DirectionReport& up = report.toService;
  up.sent = moduleAccepted_;
  up.acknowledged = moduleAcked_;
  direction(up, toService_, toServiceBytes_, toServiceDone_);
  up.framesRetransmitted = counters.retransmissions;
  for (std::size_t r = 0; r < NAK_CODE_SLOTS; ++r) up.naks[r] = service.naksSent[r];
  up.heartbeats =
      counters.sent.count(FRAME_HEARTBEAT) ? counters.sent.at(FRAME_HEARTBEAT).frames : 0;

  DirectionReport& down = report.toModule;
  down.sent = service.blocksSent;
  down.acknowledged = service.blocksAcked;
  direction(down, toModule_, toModuleBytes_, toModuleDone_);
  down.framesRetransmitted = service.framesRetransmitted;
  for (const auto& [reason, count] : counters.naksSent) {
    if (reason < NAK_CODE_SLOTS) down.naks[reason] = count;
  }
  down.heartbeats = service.framesOut[FRAME_HEARTBEAT];

  std::string fault = fault_;
  if (fault.empty() && !toService_.Complete()) fault = "module to service: " + up.fault;
  if (fault.empty() && !toModule_.Complete()) fault = "service to module: " + down.fault;
  if (fault.empty() && options_.game && !report.gameDone) fault = "the game flow did not finish";
  if (fault.empty() && report.liveBlocks != 0) {
    fault = std::to_string(report.liveBlocks) + " tagged blocks live at the end";
  }
  report.fault = fault;
  report.ok = fault.empty();
}

}  // namespace

std::vector<std::uint8_t> DemoInitRecord() {
  return runtime::DefaultInitRecord(0, INIT_CLIENT);
}

DemoReport RunDemo(const DemoOptions& options, const DemoProgressHandler& progress) {
  DemoDriver driver(options, progress);
  return driver.Run();
}

double GoBackNShare(const LineConfig& line, std::size_t frameBytes, std::size_t payloadBytes) {
  if (frameBytes == 0) return 0;
  const double payloadShare = static_cast<double>(payloadBytes) / static_cast<double>(frameBytes);
  if (line.bitsPerSecond == 0) return payloadShare;
  // a: the one-way latency in frame times; P: the chance that a frame is damaged.
  const double frameSeconds =
      static_cast<double>(frameBytes * BITS_PER_LINE_BYTE) / line.bitsPerSecond;
  const double a = static_cast<double>(line.latency) / NANOS_PER_SECOND / frameSeconds;
  const double bits = static_cast<double>(frameBytes * BITS_PER_LINE_BYTE);
  const double p = 1.0 - std::pow(1.0 - line.bitErrorRate, bits);
  const double window = WINDOW_SIZE;
  const double round = 2.0 * a + 1.0;
  const double utilisation = window >= round
                                 ? (1.0 - p) / (1.0 + 2.0 * a * p)
                                 : window * (1.0 - p) / (round * (1.0 - p + window * p));
  return utilisation * payloadShare;
}

}  // namespace t7::demo
