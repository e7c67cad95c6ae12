// latency_histogram.h: a histogram of durations in microseconds with buckets of at most 1/64 of
// their value (exact below 128), so that millions of samples cost a fixed 30 KB and threads can
// merge theirs. Percentiles are the upper bound of the bucket that holds the rank, never above
// the largest sample.
#pragma once

#include <array>
#include <cstdint>

namespace t7::load {

class LatencyHistogram {
 public:
  void Record(std::uint64_t micros);
  void Merge(const LatencyHistogram& other);
  std::uint64_t Count() const { return count_; }
  std::uint64_t Max() const { return max_; }
  // Percentile: the value below or at which the share `fraction` (0 to 1) of the samples lie;
  // 0 when there are none.
  std::uint64_t Percentile(double fraction) const;

 private:
  static constexpr unsigned SUB_BITS = 6;
  static constexpr std::uint64_t SUB_BUCKETS = std::uint64_t{1} << SUB_BITS;
  static constexpr std::uint64_t EXACT = 2 * SUB_BUCKETS;  // values below this have a bucket each
  static constexpr std::size_t BUCKETS = EXACT + (64 - SUB_BITS - 1) * SUB_BUCKETS;

  static std::size_t IndexOf(std::uint64_t micros);
  static std::uint64_t UpperBound(std::size_t index);

  std::array<std::uint64_t, BUCKETS> buckets_{};
  std::uint64_t count_ = 0;
  std::uint64_t max_ = 0;
};

}  // namespace t7::load
