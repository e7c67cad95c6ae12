/*
 * Sorts durations into buckets that widen with the value and reads percentiles back from the
 * counts. Record and Merge keep buckets_, count_ and max_ in step, and Percentile walks the
 * buckets up to the wanted rank. IndexOf and UpperBound describe one layout from two sides and
 * must change together.
 */
#include "load/latency_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace t7::load {

std::size_t LatencyHistogram::IndexOf(std::uint64_t micros) {
  if (micros < EXACT) return static_cast<std::size_t>(micros);
  // Above EXACT: each power of two is cut into SUB_BUCKETS buckets of equal width.
  const unsigned shift = static_cast<unsigned>(std::bit_width(micros)) - 1 - SUB_BITS;
  // For 1000 the bit width is 10, so shift is 3, top is 125 and the index is 128 + 2 * 64 + 61 =
  // 317.
  const std::uint64_t top = micros >> shift;  // SUB_BUCKETS .. 2 * SUB_BUCKETS - 1
  return static_cast<std::size_t>(EXACT + (shift - 1) * SUB_BUCKETS + (top - SUB_BUCKETS));
}

std::uint64_t LatencyHistogram::UpperBound(std::size_t index) {
  if (index < EXACT) return index;
  const std::uint64_t rest = index - EXACT;
  const unsigned shift = static_cast<unsigned>(rest / SUB_BUCKETS) + 1;
  const std::uint64_t top = rest % SUB_BUCKETS + SUB_BUCKETS;
  // Bucket 317 gives (126 << 3) - 1 = 1007. In the last bucket the shift wraps to 0, and
  // subtracting 1 yields the largest 64-bit value.
  return ((top + 1) << shift) - 1;
}

void LatencyHistogram::Record(std::uint64_t micros) {
  ++buckets_[IndexOf(micros)];
  ++count_;
  max_ = std::max(max_, micros);
}

void LatencyHistogram::Merge(const LatencyHistogram& other) {
  for (std::size_t i = 0; i < BUCKETS; ++i) buckets_[i] += other.buckets_[i];
  count_ += other.count_;
  max_ = std::max(max_, other.max_);
}

std::uint64_t LatencyHistogram::Percentile(double fraction) const {
  if (count_ == 0) return 0;
  const double wanted = std::ceil(std::clamp(fraction, 0.0, 1.0) * static_cast<double>(count_));
  // Half of 3 samples is 1.5, hence rank 2; a fraction of 0 still asks for the first sample.
  const std::uint64_t rank = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(wanted));
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < BUCKETS; ++i) {
    seen += buckets_[i];
    if (seen >= rank) return std::min(UpperBound(i), max_);
  }
  return max_;
}

}  // namespace t7::load
