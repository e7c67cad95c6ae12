// Goodput of the whole link: the module on its host runtime and the service, both ways at once
// (the service an echo of the module's blocks, or a source of its own that always has data), over
// the simulated 56 kbit/s line with 75 ms each way, at bit error rates 0, 1e-5 and 1e-4 (with
// errors, for the seeds 1 to 10 of the damage). Goodput is the payload delivered (token included)
// per second of simulated line time, as a share of the line's byte rate, beside the go-back-N bound
// for window 16 and 128-byte frames. The time Google Benchmark reports is that simulated time
// (manual time); the line's damage depends only on the seed, so a figure repeats exactly.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "demo/demo.h"

namespace {

using t7::demo::DemoOptions;
using t7::demo::DemoReport;

constexpr std::uint64_t BLOCKS = 2000;  // each way: about 37 s of line time without errors
constexpr std::size_t FRAME_BYTES = t7::MAX_DATA_PAYLOAD + t7::FRAME_OVERHEAD;  // 128
constexpr double CLEAN_LINE_TARGET = 0.95;  // of the bound, at bit error rate 0
constexpr double LOADED_GOAL = 0.95;  // the source loaded, of its figure with the module silent
constexpr std::uint64_t FIRST_SEED = 1;
constexpr std::uint64_t LAST_SEED = 10;

// The rates measured, and for each the least share of the bound that the service-to-module
// direction must reach on average over the seeds (0: none).
struct Rate {
  double bitErrorRate;
  double toModuleTarget;
};
constexpr Rate RATES[] = {{0.0, 0.0}, {1e-5, 0.90}, {1e-4, 0.75}};

struct Service {
  const char* name;
  t7::demo::DemoService kind;
  bool moduleSends;
};
// The source with the module silent gives the one-way figure that the loaded source is held to.
constexpr Service SERVICES[] = {{"echo", t7::demo::DemoService::kEcho, true},
                                {"source", t7::demo::DemoService::kSource, true},
                                {"alone", t7::demo::DemoService::kSource, false}};
constexpr std::size_t SOURCE_ROW = 1;
constexpr std::size_t ALONE_ROW = 2;

DemoOptions Options(const Service& service, double bitErrorRate, std::uint64_t seed) {
  DemoOptions options;
  options.serviceKind = service.kind;
  options.moduleSends = service.moduleSends;
  options.blocks = BLOCKS;
  options.game = false;
  options.line.bitErrorRate = bitErrorRate;
  options.line.seed = seed;
  return options;
}

void BenchGoodput(benchmark::State& state, std::size_t row, double bitErrorRate,
                  std::uint64_t seed) {
  const Service& service = SERVICES[row];
  const DemoOptions options = Options(service, bitErrorRate, seed);
  const double bound = t7::demo::GoBackNShare(options.line, FRAME_BYTES, t7::MAX_DATA_PAYLOAD);
  DemoReport report;
  for (auto _ : state) {
    report = t7::demo::RunDemo(options);
    if (!report.ok) {
      state.SkipWithError(("void: " + report.fault).c_str());
      return;
    }
    state.SetIterationTime(std::max(report.toService.seconds, report.toModule.seconds));
  }
  const double worse = service.moduleSends
                           ? std::min(report.toService.goodputShare, report.toModule.goodputShare)
                           : report.toModule.goodputShare;
  state.counters["to_service"] = report.toService.goodputShare;
  state.counters["to_module"] = report.toModule.goodputShare;
  state.counters["bound"] = bound;
  state.counters["vs_bound"] = bound > 0 ? worse / bound : 0;
  state.counters["ber"] = bitErrorRate;
  state.counters["service"] = static_cast<double>(row);
  state.counters["retx/block"] = static_cast<double>(report.toService.framesRetransmitted +
                                                     report.toModule.framesRetransmitted) /
                                 static_cast<double>(2 * BLOCKS);
  state.SetBytesProcessed(
      static_cast<std::int64_t>(report.toService.payloadBytes + report.toModule.payloadBytes));
}

void RegisterAll() {
  for (std::size_t row = 0; row < std::size(SERVICES); ++row) {
    const Service& service = SERVICES[row];
    for (const Rate& rate : RATES) {
      // A clean line takes no damage: one seed is all of it.
      const std::uint64_t last = rate.bitErrorRate == 0 ? FIRST_SEED : LAST_SEED;
      for (std::uint64_t seed = FIRST_SEED; seed <= last; ++seed) {
        char name[64];
        std::snprintf(name, sizeof name, "goodput/%s/ber:%g/seed:%llu", service.name,
                      rate.bitErrorRate, static_cast<unsigned long long>(seed));
        benchmark::RegisterBenchmark(name, BenchGoodput, row, rate.bitErrorRate, seed)
            ->UseManualTime()
            ->Iterations(1)
            ->Unit(benchmark::kSecond);
      }
    }
  }
}

// One short table at the end, and the target for the clean line.
class SummaryReporter final : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context& context) override {
    PrintBasicContext(&GetErrorStream(), context);
    return true;
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const std::string name = run.run_name.function_name;
      if (run.error_occurred) {
        errors_.push_back(name + ": " + run.error_message);
        continue;
      }
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median") continue;
      if (rows_.count(name) == 0) order_.push_back(name);
      rows_[name] = run.counters;
    }
  }
  void Finalize() override {
    std::FILE* out = stdout;
    std::fprintf(out, "\n%-37s %12s %12s %10s %10s %11s\n", "benchmark", "to service", "to module",
                 "bound", "vs bound", "retx/block");
    for (const auto& name : order_) {
      const auto& c = rows_[name];
      std::fprintf(out, "%-37s %11.1f%% %11.1f%% %9.1f%% %10.3f %11.3f\n", name.c_str(),
                   100 * Get(c, "to_service"), 100 * Get(c, "to_module"), 100 * Get(c, "bound"),
                   Get(c, "vs_bound"), Get(c, "retx/block"));
    }
    // Each direction's share of the bound, averaged over the seeds of a rate.
    std::fprintf(out, "\n%-8s %-14s %6s %22s %22s\n", "service", "bit error rate", "seeds",
                 "to service / bound", "to module / bound");
    for (std::size_t row = 0; row < std::size(SERVICES); ++row) {
      const Service& service = SERVICES[row];
      for (const Rate& rate : RATES) {
        double toService = 0;
        double toModule = 0;
        int seeds = 0;
        for (const auto& [name, c] : rows_) {
          if (Get(c, "service") != static_cast<double>(row)) continue;
          if (Get(c, "ber") != rate.bitErrorRate || Get(c, "bound") <= 0) continue;
          toService += Get(c, "to_service") / Get(c, "bound");
          toModule += Get(c, "to_module") / Get(c, "bound");
          ++seeds;
        }
        if (seeds == 0) continue;
        toService /= seeds;
        toModule /= seeds;
        std::fprintf(out, "%-8s %-14g %6d %22.3f %22.3f\n", service.name, rate.bitErrorRate, seeds,
                     toService, toModule);
        means_[{row, rate.bitErrorRate}] = toModule;
        // The targets are the echo's, as they have always been; the source's figures are shown.
        if (rate.toModuleTarget > 0 && row == 0) {
          targets_.push_back({rate.bitErrorRate, toModule, rate.toModuleTarget});
        }
      }
    }
    // The service's sender where the module sends too, against the module silent.
    for (const Rate& rate : RATES) {
      const auto loaded = means_.find({SOURCE_ROW, rate.bitErrorRate});
      const auto alone = means_.find({ALONE_ROW, rate.bitErrorRate});
      if (rate.bitErrorRate == 0 || loaded == means_.end() || alone == means_.end()) continue;
      std::fprintf(out,
                   "source to module at bit error rate %g, both ways loaded / module silent: "
                   "%.3f / %.3f = %.3f (goal %.2f)\n",
                   rate.bitErrorRate, loaded->second, alone->second,
                   alone->second > 0 ? loaded->second / alone->second : 0, LOADED_GOAL);
    }
    for (const auto& [name, c] : rows_) {
      if (Get(c, "ber") != 0 || Get(c, "service") != 0) continue;
      const double ratio = Get(c, "vs_bound");
      std::fprintf(out,
                   "\ntarget: goodput at bit error rate 0 within 5%% of the bound: %.3f >= "
                   "%.2f  %s\n",
                   ratio, CLEAN_LINE_TARGET, ratio >= CLEAN_LINE_TARGET ? "met" : "NOT met");
    }
    for (const Target& t : targets_) {
      std::fprintf(out,
                   "target: service to module at bit error rate %g, mean of the seeds: %.3f >= "
                   "%.2f of the bound  %s\n",
                   t.bitErrorRate, t.share, t.target, t.share >= t.target ? "met" : "NOT met");
    }
    for (const auto& error : errors_) std::fprintf(out, "error: %s\n", error.c_str());
    std::fflush(out);
  }
  bool Failed() const { return !errors_.empty(); }

 private:
  static double Get(const benchmark::UserCounters& counters, const char* name) {
    const auto found = counters.find(name);
    return found == counters.end() ? 0.0 : found->second.value;
  }
  struct Target {
    double bitErrorRate;
    double share;
    double target;
  };
  std::vector<std::string> order_;
  std::map<std::string, benchmark::UserCounters> rows_;
  std::vector<Target> targets_;
  std::map<std::pair<std::size_t, double>, double> means_;  // (service row, rate): to module
  std::vector<std::string> errors_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return EXIT_FAILURE;
  RegisterAll();
  SummaryReporter summary;
  benchmark::RunSpecifiedBenchmarks(&summary);
  benchmark::Shutdown();
  // A run that lost, repeated or reordered a block is a fault; the goodput is only reported.
  return summary.Failed() ? EXIT_FAILURE : EXIT_SUCCESS;
}
