// median_rows.h: the part of a benchmark program's reporter that its short table needs: each
// benchmark's counters in the order they ran (the median, when repetitions give aggregates),
// and the errors. The program prints its own table from them in Finalize.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace t7::bench {

class MedianRows : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context& context) override {
    PrintBasicContext(&GetErrorStream(), context);
    return true;
  }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const std::string name = run.run_name.str();
      if (run.error_occurred) {
        errors_.push_back(name + ": " + run.error_message);
        continue;
      }
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type == Run::RT_Aggregate && !median) continue;
      if (rows_.count(name) == 0) order_.push_back(name);
      if (median || !medians_.count(name)) rows_[name] = run.counters;
      if (median) medians_[name] = true;
    }
  }

 protected:
  // Get: the counter of that name, 0 when the row has none.
  static double Get(const benchmark::UserCounters& counters, const char* name) {
    const auto found = counters.find(name);
    return found == counters.end() ? 0.0 : found->second.value;
  }

  std::vector<std::string> order_;                       // benchmark names, as they ran
  std::map<std::string, benchmark::UserCounters> rows_;  // by name
  std::vector<std::string> errors_;

 private:
  std::map<std::string, bool> medians_;  // names whose row is the median already
};

}  // namespace t7::bench
