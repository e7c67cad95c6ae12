// The histogram behind the round-trip and setup percentiles: exact where values are small,
// within a bucket's width (1/64) above, mergeable, and bounded by the largest sample.
#include "load/latency_histogram.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace t7::load {
namespace {

TEST(LatencyHistogram, SmallValuesAreExact) {
  LatencyHistogram h;
  for (std::uint64_t v = 1; v <= 100; ++v) h.Record(v);
  EXPECT_EQ(h.Count(), 100u);
  EXPECT_EQ(h.Percentile(0.50), 50u);
  EXPECT_EQ(h.Percentile(0.90), 90u);
  EXPECT_EQ(h.Percentile(0.99), 99u);
  EXPECT_EQ(h.Percentile(1.0), 100u);
  EXPECT_EQ(h.Percentile(0.0), 1u);  // the smallest sample
  EXPECT_EQ(h.Max(), 100u);
}

TEST(LatencyHistogram, LargeValuesAreWithinABucketAndNeverAboveTheMax) {
  struct Case {
    std::uint64_t first;
    double fraction;
    std::uint64_t exact;  // the sample at that rank
  };
  // 1000 consecutive samples from `first`: the rank's sample, and at most 1/64 above it.
  for (const Case c : {Case{1000, 0.5, 1499}, Case{1000, 0.99, 1989},
                       Case{5'000'000, 0.9, 5'000'899}, Case{120, 0.5, 619}}) {
    LatencyHistogram h;
    for (std::uint64_t v = c.first; v < c.first + 1000; ++v) h.Record(v);
    const std::uint64_t got = h.Percentile(c.fraction);
    EXPECT_GE(got, c.exact) << c.first << " at " << c.fraction;
    EXPECT_LE(got, c.exact + c.exact / 64 + 1) << c.first << " at " << c.fraction;
    EXPECT_LE(h.Percentile(1.0), h.Max());
  }
}

TEST(LatencyHistogram, MergedHistogramsAreOneOverAllSamples) {
  LatencyHistogram fast;
  LatencyHistogram slow;
  for (int i = 0; i < 90; ++i) fast.Record(10);
  for (int i = 0; i < 10; ++i) slow.Record(5000);
  fast.Merge(slow);
  EXPECT_EQ(fast.Count(), 100u);
  EXPECT_EQ(fast.Percentile(0.90), 10u);
  EXPECT_GE(fast.Percentile(0.91), 5000u);
  EXPECT_EQ(fast.Max(), 5000u);
}

TEST(LatencyHistogram, EmptyAndExtremeValues) {
  LatencyHistogram h;
  EXPECT_EQ(h.Percentile(0.5), 0u);
  EXPECT_EQ(h.Max(), 0u);
  h.Record(0);
  h.Record(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(h.Percentile(0.5), 0u);
  EXPECT_EQ(h.Percentile(1.0), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace t7::load
