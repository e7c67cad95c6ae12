// link_driver.h: one thread's share of the load: its links, each a t7_link of the library on a
// non-blocking TCP socket, driven by one epoll loop. The run moves all drivers through the same
// phases: set up, send, drain, close.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "load/echo_checker.h"
#include "load/load_config.h"
#include "t7/t7.h"

namespace t7::load {

enum class Phase { kSetup, kSending, kDrain, kClose };

// Shared by the run and its drivers.
struct RunPhase {
  std::atomic<Phase> phase{Phase::kSetup};
  std::atomic<std::uint64_t> sendStartNs{NEVER};
  std::atomic<std::uint64_t> sendEndNs{NEVER};
  std::atomic<std::uint64_t> drainEndNs{NEVER};
  std::atomic<unsigned> setupDone{0};  // drivers whose every link is up or given up
  std::atomic<unsigned> drainDone{0};  // drivers with no echo outstanding, or out of time
  std::uint64_t epochNs = 0;           // CLOCK_MONOTONIC at the start of the run
};

// NowNs: nanoseconds since the run's epoch.
std::uint64_t NowNs(const RunPhase& run);
std::uint64_t Nanos(double seconds);
double Seconds(std::uint64_t ns);

class LinkDriver {
 public:
  // The links of this driver are those whose index modulo `stride` is `first`; link i connects
  // from sources[i % sources.size()].
  LinkDriver(const LoadConfig& config, RunPhase& run, std::vector<std::uint32_t> sources,
             std::size_t first, std::size_t stride);
  ~LinkDriver();
  LinkDriver(const LinkDriver&) = delete;
  LinkDriver& operator=(const LinkDriver&) = delete;

  // Run: the loop, until the run's phase is CLOSE and every link is closed.
  void Run();
  const LoadCounters& Counters() const { return counters_; }
  // SetupEndNs: when the last of this driver's links came up or was given up.
  std::uint64_t SetupEndNs() const { return setupEndNs_; }

 private:
  enum class State : std::uint8_t { kIdle, kConnecting, kOpening, kUp, kEnded, kClosed };
  struct LoadLink {
    LinkDriver* driver = nullptr;
    t7_link* link = nullptr;
    int fd = -1;
    State state = State::kIdle;
    std::uint32_t index = 0;    // among all links of the run
    std::uint32_t sent = 0;     // blocks handed to the link
    std::uint64_t startNs = 0;  // connect() called
    std::uint64_t due = NEVER;  // when the link next needs a look
    std::uint64_t firstSlotNs = NEVER;
    bool full = false;  // the link's queue refused a block; its room event clears this
    EchoChecker checker;
    std::vector<std::uint8_t> out;  // bytes the socket has not taken yet
  };
  using DueEntry = std::pair<std::uint64_t, std::uint32_t>;

  static int OnWrite(void* user, const std::uint8_t* bytes, std::size_t length);
  static void OnBlock(void* user, std::uint16_t token, const std::uint8_t* data,
                      std::size_t length);
  static void OnEvent(void* user, int event, const char* text);

  void StartConnects();
  void Connect(LoadLink& l);
  void Connected(LoadLink& l, std::uint32_t events);
  void Handle(LoadLink& l, std::uint32_t events);
  void ReadAll(LoadLink& l);
  void Flush(LoadLink& l);
  void Service(LoadLink& l);
  void SendDue(LoadLink& l);
  void Schedule(LoadLink& l, std::uint64_t due);
  void RunDue();
  void Fail(LoadLink& l, const std::string& why);
  void Ended(LoadLink& l, const std::string& why);
  void Reap();
  void CheckSetup();
  void CheckDrain();
  void StartSending();
  void CloseAll();
  bool InFlight(const LoadLink& l) const;

  const LoadConfig& config_;
  RunPhase& run_;
  std::vector<std::uint32_t> sources_;
  std::vector<LoadLink> links_;
  std::size_t nextConnect_ = 0;
  std::size_t inFlight_ = 0;
  std::size_t connectsMax_;
  std::size_t settled_ = 0;        // links up or given up
  std::uint64_t outstanding_ = 0;  // blocks sent and not echoed, of links still up
  std::uint64_t intervalNs_ = NEVER;
  std::uint64_t nowNs_ = 0;
  std::uint64_t lastEchoNs_ = 0;
  std::uint64_t setupEndNs_ = 0;
  bool setupReported_ = false;
  bool sendingStarted_ = false;
  bool drainReported_ = false;
  bool closing_ = false;
  int epoll_ = -1;
  int epollError_ = 0;
  std::vector<std::uint32_t> ended_;  // links stopped inside a call, closed after it
  std::priority_queue<DueEntry, std::vector<DueEntry>, std::greater<>> due_;
  std::unique_ptr<std::uint8_t[]> readBuffer_;
  LoadCounters counters_;
};

}  // namespace t7::load
