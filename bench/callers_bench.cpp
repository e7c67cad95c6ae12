// callers_bench.cpp: the caller kinds of libt7 against a real `t7 serve --service echo` on
// 127.0.0.1, 10,000 blocks of 1 to 117 bytes each, every echo checked once and in order:
// blocks/s and echo latency of callers that keep 1, 16 or 1,000 blocks outstanding, of the one
// that sends until T7_ERR_FULL and of the one driven by acknowledgements, with the last two as
// ratios to the best hand-tuned caller (16 outstanding) timed in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "echo_client.h"

#ifndef T7_PROGRAM
#error "T7_PROGRAM: the path of the t7 program"
#endif

extern char** environ;

namespace {

using t7::bench::CallerKind;
using t7::bench::CallerOptions;
using t7::bench::EchoClient;

constexpr std::uint64_t BLOCKS = 10000;
// Runs of each caller; the table gives their median (other builds share the machine).
constexpr int REPETITIONS = 5;
constexpr int RUN_LIMIT_MS = 120000;
constexpr int LISTEN_WAIT_MS = 5000;
constexpr int POLL_MS = 20;

// Serve: `t7 serve --service echo` on a port the system chose, ended by its own id.
class Serve {
 public:
  Serve() {
    char pattern[] = "/tmp/t7-callers-bench-XXXXXX";
    const int fd = ::mkstemp(pattern);
    log_ = pattern;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fd, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = T7_PROGRAM;
    std::string serve = "serve", service = "--service", echo = "echo", listen = "--listen",
                address = "127.0.0.1:0";
    char* argv[] = {program.data(), serve.data(),   service.data(), echo.data(),
                    listen.data(),  address.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fd);
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    for (int waited = 0; pid_ > 0 && waited < LISTEN_WAIT_MS; waited += POLL_MS) {
      std::ifstream in(log_);
      std::stringstream text;
      text << in.rdbuf();
      std::smatch match;
      const std::string err = text.str();
      if (std::regex_search(err, match, listening)) {
        port_ = std::stoi(match[1]);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(POLL_MS));
    }
  }
  ~Serve() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::remove(log_.c_str());
  }
  Serve(const Serve&) = delete;
  Serve& operator=(const Serve&) = delete;
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string log_;
};

Serve& TheServe() {
  static Serve serve;
  return serve;
}

std::vector<double> handTunedBlocksPerS;  // the 16-outstanding caller's runs in this process

void BenchCaller(benchmark::State& state, CallerKind kind, std::uint32_t outstanding) {
  if (TheServe().port() == 0) {
    state.SkipWithError("t7 serve did not start");
    return;
  }
  double blocksPerS = 0;
  double p99 = 0;
  double mean = 0;
  for (auto _ : state) {
    CallerOptions options;
    options.kind = kind;
    options.outstanding = outstanding;
    options.blocks = BLOCKS;
    options.writeCounts = kind != CallerKind::kOnAcked;  // the wrapper's caller takes all
    EchoClient client(TheServe().port(), options);
    // One block there and back first: until the far end has measured the round trip it sends
    // at the rate of the INIT record's speed code, and a burst that overtakes its probe waits
    // for that start, whoever the caller is.
    client.SetLimit(1);
    if (!client.Open() || !client.RunUntil([&] { return client.echoed() == 1; }, RUN_LIMIT_MS)) {
      state.SkipWithError("the link did not come up");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    client.SetLimit(BLOCKS);
    client.Resume();
    const bool done = client.RunUntil([&] { return client.AllEchoed(); }, RUN_LIMIT_MS);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!done || client.duplicates() != 0 || client.outOfOrder() != 0) {
      state.SkipWithError("not every block came back once and in order");
      return;
    }
    blocksPerS = static_cast<double>(BLOCKS) / seconds;
    const auto& latencies = client.latenciesMs();
    p99 = t7::bench::Percentile(latencies, 0.99);
    mean = std::accumulate(latencies.begin(), latencies.end(), 0.0) /
           static_cast<double>(latencies.size());
  }
  if (kind == CallerKind::kOutstanding && outstanding == 16) {
    handTunedBlocksPerS.push_back(blocksPerS);
  }
  state.counters["blocks/s"] = blocksPerS;
  state.counters["p99_ms"] = p99;
  state.counters["mean_ms"] = mean;
  // Each run against the hand-tuned caller's median run.
  if (kind != CallerKind::kOutstanding && !handTunedBlocksPerS.empty()) {
    state.counters["of_16"] = blocksPerS / t7::bench::Percentile(handTunedBlocksPerS, 0.5);
  }
}

struct Row {
  const char* name;
  CallerKind kind;
  std::uint32_t outstanding;
};

// The hand-tuned callers first: the ratios of the others are to the 16-outstanding one.
constexpr Row ROWS[] = {
    {"callers/outstanding:1", CallerKind::kOutstanding, 1},
    {"callers/outstanding:16", CallerKind::kOutstanding, 16},
    {"callers/outstanding:1000", CallerKind::kOutstanding, 1000},
    {"callers/until-full", CallerKind::kUntilFull, 0},
    {"callers/on-acked(C++)", CallerKind::kOnAcked, 0},
};

}  // namespace

int main(int argc, char** argv) {
  for (const Row& row : ROWS) {
    benchmark::RegisterBenchmark(row.name, BenchCaller, row.kind, row.outstanding)
        ->Iterations(1)
        ->Repetitions(REPETITIONS)
        ->ReportAggregatesOnly(true)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
