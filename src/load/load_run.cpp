/*
 * Checks that the machine can carry the run, then takes a set of link drivers, one per thread,
 * through set up, send, drain and close. The main thread only polls and samples; it steers the
 * drivers through the atomics of one shared RunPhase, and they answer through its two done
 * counters. Times are nanoseconds since an epoch fixed before the threads start. The drivers'
 * counters are merged only after the threads have been joined.
 */
#include "load/load_run.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "load/link_driver.h"

namespace t7::load {
namespace {

constexpr auto POLL_PERIOD = std::chrono::milliseconds(IDLE_WAIT_MS);

double Seconds(std::uint64_t ns) {
  return static_cast<double>(ns) / static_cast<double>(NS_PER_S);
}

std::uint64_t Nanos(double seconds) {
  return static_cast<std::uint64_t>(seconds * static_cast<double>(NS_PER_S));
}

// RaiseDescriptorLimit: the soft limit up to the hard one; false when `needed` still exceeds it.
bool RaiseDescriptorLimit(std::size_t needed, std::string* error) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < needed) {
    *error = std::to_string(needed - DESCRIPTOR_MARGIN) + " links need " + std::to_string(needed) +
             " file descriptors, but the limit is " + std::to_string(limit.rlim_cur) +
             ": raise it (as root: ulimit -n " + std::to_string(needed) + ") or give fewer links";
    return false;
  }
  return true;
}

// Both ends of the range count: 32768 to 60999 gives 28232 ports. An unreadable or reversed range
// gives 0, which SourcesNeeded turns into one source.
std::size_t EphemeralPorts() {
  std::ifstream in(PORT_RANGE_FILE);
  std::size_t low = 0;
  std::size_t high = 0;
  if (!(in >> low >> high) || high < low) return 0;
  return high - low + 1;
}

class Run {
 public:
  Run(const LoadConfig& config, LoadResult& result) : config_(config), result_(result) {}

  void Go(const std::vector<std::uint32_t>& sources) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    phase_.epochNs =
        static_cast<std::uint64_t>(now.tv_sec) * NS_PER_S + static_cast<std::uint64_t>(now.tv_nsec);
    Sample(&result_.serverBase);
    for (unsigned t = 0; t < config_.threads; ++t) {
      drivers_.push_back(
          std::make_unique<LinkDriver>(config_, phase_, sources, t, config_.threads));
    }
    // Starts only once drivers_ is complete: the lambda refers to the vector's element, which a
    // later push_back could move.
    for (auto& driver : drivers_) threads_.emplace_back([&driver] { driver->Run(); });

    // A stop request ends this wait but not the run: the later phases still follow, so links are
    // drained, closed and reported.
    WaitFor([this] { return phase_.setupDone.load() == config_.threads; });
    std::uint64_t setupEnd = 0;
    for (auto& driver : drivers_) setupEnd = std::max(setupEnd, driver->SetupEndNs());
    result_.setupSeconds = Seconds(setupEnd);
    Sample(&result_.serverUp);

    const double cpuStart = CpuSecondsOfSelf();
    const std::uint64_t start = NowNs(phase_);
    // Both times are stored before the phase, so a driver that sees kSending also finds its window
    // set.
    phase_.sendEndNs = start + Nanos(config_.durationS);
    phase_.sendStartNs = start;
    phase_.phase = Phase::kSending;
    WaitFor([this] { return NowNs(phase_) >= phase_.sendEndNs.load(); });
    // Polling wakes a little late, so the planned end caps the time. With a window from 2 s to 12
    // s, waking at 12.004 s gives 12 s, and a stop at 5 s gives a window of 3 s.
    const std::uint64_t end = std::min(NowNs(phase_), phase_.sendEndNs.load());
    phase_.sendEndNs = end;  // an early stop ends the sending time now
    Sample(&result_.serverEnd);
    result_.clientCpuSeconds = CpuSecondsOfSelf() - cpuStart;
    std::string ignored;
    result_.client = SampleProcess(::getpid(), &ignored);
    result_.windowSeconds = Seconds(end - start);

    phase_.drainEndNs = NowNs(phase_) + Nanos(DRAIN_LIMIT_S);
    phase_.phase = Phase::kDrain;
    // Not stoppable: the stop flag is still set after an early stop and would skip the drain.
    WaitFor([this] { return phase_.drainDone.load() == config_.threads; }, false);
    phase_.phase = Phase::kClose;
    // Joining comes first because the counters are plain fields their threads write.
    for (auto& thread : threads_) thread.join();
    for (auto& driver : drivers_) result_.counters.Merge(driver->Counters());
  }

 private:
  template <typename Done>
  void WaitFor(Done done, bool stoppable = true) {
    while (!done()) {
      if (stoppable && config_.stop != nullptr && config_.stop->load() != 0) {
        result_.stoppedBy = config_.stop->load();
        return;
      }
      std::this_thread::sleep_for(POLL_PERIOD);
    }
  }

  void Sample(ProcessSample* sample) {
    // The first error sticks, so no later sample is tried and the original reason stays.
    if (config_.serverPid == 0 || !result_.serverError.empty()) return;
    *sample = SampleProcess(config_.serverPid, &result_.serverError);
  }

  const LoadConfig& config_;
  LoadResult& result_;
  RunPhase phase_;
  std::vector<std::unique_ptr<LinkDriver>> drivers_;
  std::vector<std::thread> threads_;
};

}  // namespace

// Rounds up: 60000 links at 25408 ports each need 3 sources.
std::size_t SourcesNeeded(std::size_t links, std::size_t portsPerSource) {
  if (portsPerSource == 0) return 1;
  return std::max<std::size_t>(1, (links + portsPerSource - 1) / portsPerSource);
}

bool RunLoad(const LoadConfig& config, LoadResult* result, std::string* error) {
  if (!RaiseDescriptorLimit(config.links + DESCRIPTOR_MARGIN, error)) return false;
  const auto perSource =
      static_cast<std::size_t>(static_cast<double>(EphemeralPorts()) * PORT_SHARE);
  const std::size_t sources =
      config.sources != 0 ? config.sources : SourcesNeeded(config.links, perSource);
  // Holds for a count given in the config as well as for a computed one.
  if (sources > SOURCES_MAX) {
    *error = std::to_string(config.links) + " links need " + std::to_string(sources) +
             " source addresses of " + std::to_string(perSource) + " ports each, more than the " +
             std::to_string(SOURCES_MAX) + " this program uses: give fewer links";
    return false;
  }
  std::vector<std::uint32_t> addresses;
  for (std::size_t i = 0; i < sources; ++i) {
    addresses.push_back(FIRST_SOURCE + static_cast<std::uint32_t>(i));
  }
  *result = LoadResult{};
  result->config = config;
  result->sources = sources;
  // Run keeps references to both arguments, which outlive it here.
  Run run(config, *result);
  run.Go(addresses);
  return true;
}

}  // namespace t7::load
