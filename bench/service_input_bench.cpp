// service_input_bench.cpp: what a client's bytes cost the service's receiving side (its frame
// scanner and the answers it writes), for random bytes and for bytes built to be expensive, as
// MB per CPU-second and as a ratio to random bytes timed beside them in the same run.
//
// The expensive input repeats 5A 11 22 03 FA: a start byte and a length field of 1018 at every
// fifth byte, so that every fifth byte opens a frame that has to be waited for and checked.
//
// Figures, each as a Google Benchmark counter:
//   MB/s       input bytes per CPU-second, 10^6 bytes
//   vs random  the same as a ratio to random bytes, passed through an engine of their own
//              beside every pass of the input
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "median_rows.h"
#include "service/service_engine.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t INPUT_BYTES = 1u << 20;
constexpr std::size_t CHUNK = 1024;  // what a socket read hands the engine, about
constexpr std::array<std::uint8_t, 5> CLAIM = {t7::FRAME_START, 0x11, 0x22, 0x03, 0xFA};
constexpr std::uint32_t FILL_SEED = 0x2545F491u;
constexpr std::uint32_t FILL_MULTIPLIER = 1664525u;  // a plain LCG: varied, reproducible bytes
constexpr std::uint32_t FILL_INCREMENT = 1013904223u;
constexpr int FILL_SHIFT = 24;
constexpr double BYTES_PER_MB = 1e6;
constexpr double NANOS_PER_SECOND = 1e9;

Bytes RandomInput() {
  Bytes bytes(INPUT_BYTES);
  std::uint32_t state = FILL_SEED;
  for (auto& b : bytes) {
    state = state * FILL_MULTIPLIER + FILL_INCREMENT;
    b = static_cast<std::uint8_t>(state >> FILL_SHIFT);
  }
  return bytes;
}

Bytes ClaimsInput() {
  Bytes bytes(INPUT_BYTES);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = CLAIM[i % CLAIM.size()];
  return bytes;
}

const Bytes& Input(bool claims) {
  static const Bytes random = RandomInput();
  static const Bytes hostile = ClaimsInput();
  return claims ? hostile : random;
}

double ThreadSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / NANOS_PER_SECOND;
}

// Feed: the input through a fresh engine in socket-sized chunks, its answers dropped as a
// channel would take them.
void Feed(const Bytes& input) {
  t7::service::ServiceEngine engine(t7::service::ServiceConfig{}, 0);
  for (std::size_t at = 0; at < input.size(); at += CHUNK) {
    engine.OnBytes(input.data() + at, std::min(CHUNK, input.size() - at), 0);
    benchmark::DoNotOptimize(engine.Output().data());
    engine.ClearOutput();
  }
  benchmark::DoNotOptimize(engine.counters().crcFailures);
}

void BenchInput(benchmark::State& state, bool claims) {
  const Bytes& input = Input(claims);
  const Bytes& random = Input(false);
  double randomSeconds = 0;
  double bytes = 0;
  for (auto _ : state) {
    Feed(input);
    state.PauseTiming();
    const double start = ThreadSeconds();
    Feed(random);
    randomSeconds += ThreadSeconds() - start;
    state.ResumeTiming();
    bytes += static_cast<double>(input.size());
  }
  using benchmark::Counter;
  state.counters["MB/s"] = Counter(bytes / BYTES_PER_MB, Counter::kIsRate);
  // The random bytes' time for as many bytes, over ours: the ratio of the rates.
  state.counters["vs random"] = Counter(randomSeconds, Counter::kIsRate);
}

// Prints one short table of the rows.
class SummaryReporter final : public t7::bench::MedianRows {
 public:
  void Finalize() override {
    std::printf("\n%-30s %10s %10s\n", "benchmark", "MB/s", "vs random");
    for (const auto& name : order_) {
      const auto& c = rows_[name];
      std::printf("%-30s %10.1f %10.3f\n", name.c_str(), Get(c, "MB/s"), Get(c, "vs random"));
    }
    for (const auto& error : errors_) std::printf("error: %s\n", error.c_str());
    std::fflush(stdout);
  }
  bool Failed() const { return !errors_.empty(); }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
  benchmark::RegisterBenchmark("service_input/random", BenchInput, false);
  benchmark::RegisterBenchmark("service_input/claims_1018", BenchInput, true);
  SummaryReporter summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();
  return summary.Failed() ? EXIT_FAILURE : EXIT_SUCCESS;
}
